/*
 * Keeps one reach register per time source in a mutex-guarded list that is rebuilt at the start of
 * each check and shifted once per answer. A source matches across checks when its protocol, server
 * name and address text are all equal; the port is not compared.
 */
#include "timecheck/source_reach.h"

#include <mutex>

#include "timecheck/collect.h"

namespace {
std::mutex g_mutex;
std::vector<SourceReach> g_sources;

bool Same(const SourceReach& r, const TimesourceEntry& e) {
  return r.protocol == e.protocol && r.serverName == e.serverName && r.addressText == e.address;
}
}  // namespace

void ReachBeginCheck(const std::vector<TimesourceEntry>& candidates) {
  std::vector<SourceReach> next;
  next.reserve(candidates.size());
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const TimesourceEntry& e : candidates) {
    SourceReach r;
    r.protocol = e.protocol;
    r.serverName = e.serverName;
    r.addressText = e.address;
    // The address is parsed with the entry's port.
    AddressFromText(e.address, e.port, &r.address);
    for (const SourceReach& old : g_sources)
      if (Same(old, e)) {
        // Only the register is carried over; sources absent from the candidates are dropped.
        r.reach = old.reach;
        break;
      }
    next.push_back(std::move(r));
  }
  g_sources.swap(next);
}

void ReachRecord(const TimesourceEntry& entry, bool answered) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (SourceReach& r : g_sources)
    if (Same(r, entry)) {
      // The uint8_t cast drops the oldest bit: 0b10110011 with an answer becomes 0b01100111.
      r.reach = uint8_t(r.reach << 1 | (answered ? 1 : 0));
      return;
    }
}

std::vector<SourceReach> ReachSnapshot() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_sources;
}

void ReachReset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sources.clear();
}
