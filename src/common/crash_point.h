// Test seam for windows too narrow to hit by timing: QUORVAN_CRASH_POINT=<name> in the
// environment makes the process kill itself with SIGKILL when it reaches CrashPoint(<name>).
// Without the variable CrashPoint costs one relaxed atomic load.
#pragma once

// Names in use: "drift-trim" (drift file trimmed into its temporary file, before the rename),
// "conf-template-rename" (merged qvsyncd.conf written to ~tmp, before the rename),
// "manager-put-rename" / "manager-archive-rename" (a manager's file, or the archive copy of
// the file it replaces, staged and synced, before the rename), "update-log-roll" (the update
// log full, before it becomes updatelog.old).
void CrashPoint(const char* name);
