// The problem report: ClientSettings.zip with the configuration, state, logs and drift
// history, for a support contact. Built from the command line (-problemReport) and for a
// manager's request (selector 6 of the manager's file get).
#pragma once
#include <cstdint>
#include <string>

#include "common/result.h"

// Where a manager's request builds the report: /tmp/quorvan/ClientSettings.zip.
std::string ManagerProblemReportPath();

// Builds the archive at `outputPath` (replaced whole: written under a new name, then renamed).
// `includeKeys` puts the key ring in; pass true only for root's command line or a manager that
// passed IsAuthorized. Every temporary file lives in a fresh private folder below
// /tmp/quorvan/ that is removed on every path. Returns 0, the errno of a failed file step,
// zip's exit status, or 2 when zip was ended by a signal. Safe to call from the daemon: it
// neither signals the daemon nor changes the process's signal mask.
ResultCode CreateProblemReport(const std::string& outputPath, bool includeKeys);

// Removes what a report cut short by the end of its process (a kill, a crash) left in
// /tmp/quorvan/: its private folder and its unfinished archive, once they have not changed
// for `minAgeSeconds` (a report under way, the daemon's or the command line's, is younger).
// Acts only when that folder passes the checks of EnsureTmpFolder.
void RemoveProblemReportLeftovers(int64_t minAgeSeconds);

// -problemReport: blocks the daemon's signals, asks a running daemon to flush (SIGUSR2),
// gathers what the report needs, builds ./ClientSettings.zip with the keys and prints the
// outcome. Returns the exit status.
int ProblemReportCommand();
