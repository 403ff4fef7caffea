// Manager authorisation: the authorized.managers file with its verified-peer cache, and the
// manager password read from manager.password into the key ring.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"
#include "config/conf_values.h"  // CaseLess

std::string AuthorizedManagersFile();  // /opt/quorvan/authorized.managers
std::string ManagerPasswordFile();     // /opt/quorvan/manager.password

// 64 lower-case hex digits of SHA-256(address text + serial text).
std::string ManagerHash(const std::string& addressText, uint32_t managerSerial);


class ManagerFileCache {
 public:
  explicit ManagerFileCache(std::string path) : path_(std::move(path)) {}
  // 0, 126 (not listed) or 129 (hash does not match).
  ResultCode IsAuthorized(uint32_t managerSerial, const std::string& peerText);
  // Parses file text into entries. Lines whose text before "=" (the whole line when it has
  // none) is no numeric address are skipped; their texts go to *ignored when given.
  static void ParseText(const std::string& text, std::map<std::string, std::string, CaseLess>* out,
                        std::vector<std::string>* ignored = nullptr);

 private:
  std::mutex mutex_;
  std::string path_;
  bool loaded_ = false;
  off_t size_ = -1;
  timespec mtime_{};
  std::map<std::string, std::string, CaseLess> entries_;
  std::set<std::string, CaseLess> verified_;
};

ResultCode IsAuthorized(uint32_t managerSerial, const std::string& peerText);

// Re-reads manager.password when its modification time changed and sets or clears the key
// ring's password. Returns whether a password is set.
bool UpdateManagerPassword();
// Forget the cached modification time (tests).
void ResetManagerPasswordCache();
