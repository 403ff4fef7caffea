// Installing the files a manager sends: the update log, text files and programs staged beside
// their target, synced and renamed into place (a crash leaves the old or the new file), with
// an archive copy of what they replace.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

// /opt/quorvan/archives/ and its update log.
std::string ArchiveFolder();
std::string UpdateLogFile();
// Past this size the update log becomes updatelog.old before the next line.
inline constexpr uint64_t kUpdateLogLimit = 256000;
// "%04u-%02u-%02u %02u:%02u:%02u %-35s % 8lu % 15s %s\n": local time, the name's last
// component, the size, who (a peer or "internal"), what happened.
void UpdateLogLine(const std::string& name, uint64_t size, const std::string& who,
                   const std::string& what);

// Name of the staging file beside a target (removed at start-up when left behind).
std::string StagingName(const std::string& name);
inline constexpr const char* kStagingElf = "tmpElf";

// Writes data to a staging file beside folder+name (mode, owner root when running as root),
// fsyncs it and renames it over the target. 0 or the errno of the failing step. The staging
// name is StagingName(name) unless one is given; the crash point is reached between the
// staging file's fsync and the rename.
ResultCode StageAndRename(const std::string& folder, const std::string& name, const void* data,
                          size_t size, mode_t mode, const char* stagingName = nullptr,
                          const char* crashPoint = "manager-put-rename");

// Copies the file at folder+name into the archive folder as archiveName (replaced whole).
// ENOENT when there is no file to keep.
ResultCode ArchiveCopy(const std::string& folder, const std::string& name,
                       const std::string& archiveName);

// EmplaceTextFile: unchanged bytes → 50002 (" (no changes)", "unchanged"); otherwise the old
// file goes to the archive, the new one into place with the mode; "updated".
ResultCode EmplaceTextFile(const std::vector<uint8_t>& data, const std::string& folder,
                           const std::string& name, mode_t mode, const std::string& peer);

// The gzip image of a program, inflated in memory up to kMaxProgramImage bytes. 0, 50003 for
// data that is no gzip stream or inflates beyond the limit.
inline constexpr size_t kMaxProgramImage = 64u << 20;
ResultCode InflateImage(const std::vector<uint8_t>& gzip, std::vector<uint8_t>* image);
// An ELF file for this machine: 0x7F "ELF", 64-bit, little-endian.
bool IsElfImage(const std::vector<uint8_t>& image);

// EmplaceExecutable: inflates and checks the image (50003 before anything changes), keeps the
// running program in the archive as "<name>.<revision>", puts the new one in place (mode 0775),
// records its SHA-256 in bin/hashes.txt and the update log.
ResultCode EmplaceExecutable(const std::vector<uint8_t>& gzip, const std::string& folder,
                             const std::string& name, const std::string& peer);

// Start-up: removes staging leftovers of interrupted transfers in the installation's folders.
void RemoveStagingLeftovers(const std::vector<std::string>& folders);
