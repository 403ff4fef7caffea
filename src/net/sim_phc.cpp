/*
 * Holds one process-wide simulated clock: its parameters, the system time at installation and a
 * cached interface index sit in a mutex-guarded State, while a separate atomic flag lets callers
 * skip the lock when nothing is installed. ParseSimPhc turns the variable's text into parameters,
 * InstallSimPhc stores them and restarts the drift epoch, ApplySimPhcCapabilities marks the
 * adapter record hardware-capable, and SimPhcReceiveStamp maps a software receive stamp onto the
 * simulated clock.
 */
#include "net/sim_phc.h"

#include <linux/ethtool.h>
#include <linux/net_tstamp.h>
#include <net/if.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "common/clock.h"
#include "common/file_io.h"

namespace {
struct State {
  std::mutex mutex;
  SimPhcParams params;
  int64_t epochNs = 0;
  int ifIndex = 0;  // resolved on first use (the adapter may appear after start-up)
};
State& TheState() {
  static State s;
  return s;
}
std::atomic<bool> g_active{false};

bool ParseNumber(const std::string& value, double* out) {
  char* end = nullptr;
  double v = std::strtod(value.c_str(), &end);
  // Rejects empty text, text with no number, trailing characters such as "1.5s", and inf or nan;
  // strtod alone would accept a numeric prefix.
  if (value.empty() || end == value.c_str() || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}
}  // namespace

bool ParseSimPhc(const std::string& text, SimPhcParams* out, std::string* error) {
  SimPhcParams p;
  std::vector<std::string> items;
  ForEachItem(text, ',', [&](const std::string& i) { items.push_back(i); return true; });
  bool first = true;
  for (const std::string& item : items) {
    if (first) {
      first = false;
      // The first item must be a bare adapter name shorter than IFNAMSIZ (16 on Linux, so at most
      // 15 characters), because it is later passed to if_nametoindex.
      if (item.empty() || item.size() >= IFNAMSIZ || item.find('=') != std::string::npos) {
        *error = "expected an adapter name first, got '" + item + "'";
        return false;
      }
      p.adapter = item;
      continue;
    }
    auto eq = item.find('=');
    const std::string name = item.substr(0, eq == std::string::npos ? item.size() : eq);
    const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    // Only offset and freq are known. An item without '=' gets an empty value and so fails
    // ParseNumber. A repeated item overwrites the earlier value.
    double* target = name == "offset" ? &p.offsetSeconds : name == "freq" ? &p.freqPpm : nullptr;
    if (!target) {
      *error = "unknown item '" + item + "'";
      return false;
    }
    // Both values are bounded to ±1e6 (seconds or ppm), so freq=2e6 is refused. The partly written
    // p is discarded on failure.
    if (!ParseNumber(value, target) || std::fabs(*target) > 1e6) {
      *error = "bad number '" + value + "' for " + name;
      return false;
    }
  }
  // Reached with an empty adapter only when the text produced no items at all.
  if (p.adapter.empty()) {
    *error = "no adapter named";
    return false;
  }
  *out = p;
  return true;
}

void InstallSimPhc(const SimPhcParams& params) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.params = params;
  // SimPhcFromSystem measures elapsed time from this epoch, so reinstalling restarts the
  // accumulated drift at zero.
  s.epochNs = NowNs();
  // Forces the index to be resolved again for the new adapter name.
  s.ifIndex = 0;
  g_active.store(!params.adapter.empty());
}

bool InstallSimPhcFromEnvironment(std::string* error) {
  const char* text = std::getenv("QUORVAN_SIM_PHC");
  // An unset or empty variable installs nothing and is not an error.
  if (!text || !*text) return true;
  SimPhcParams p;
  if (!ParseSimPhc(text, &p, error)) return false;
  InstallSimPhc(p);
  return true;
}

bool SimPhcActive() { return g_active.load(std::memory_order_relaxed); }

bool IsSimPhcAdapter(const std::string& name) {
  if (!SimPhcActive()) return false;
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return strcasecmp(name.c_str(), s.params.adapter.c_str()) == 0;
}

// Bits are ORed in, so whatever the real query reported stays alongside the hardware stamp flags,
// the on/off transmit types and the none/all receive filters.
void ApplySimPhcCapabilities(AdapterRecord& rec) {
  if (!IsSimPhcAdapter(rec.name)) return;
  TimestampingInfo& t = rec.timestampingInfo;
  t.cmd = ETHTOOL_GET_TS_INFO;
  t.so_timestamping |= SOF_TIMESTAMPING_TX_HARDWARE | SOF_TIMESTAMPING_RX_HARDWARE |
                       SOF_TIMESTAMPING_RAW_HARDWARE;
  t.tx_types |= (1u << HWTSTAMP_TX_OFF) | (1u << HWTSTAMP_TX_ON);
  t.rx_filters |= (1u << HWTSTAMP_FILTER_NONE) | (1u << HWTSTAMP_FILTER_ALL);
}

int64_t SimPhcFromSystem(int64_t systemNs) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Example: offset 0.5 s and freq 10 ppm, read 100 s after installation: drift = 100e9 × 10e-6 =
  // 1e6 ns, so the result is system + 500000000 + 1000000 ns.
  const double drift = double(systemNs - s.epochNs) * s.params.freqPpm * 1e-6;
  return systemNs + std::llround(s.params.offsetSeconds * 1e9 + drift);
}

bool SimPhcReceiveStamp(int fd, int ifIndex, int64_t softwareSystemNs, int64_t* rxNs) {
  // A software stamp of 0 means no stamp arrived, so there is nothing to convert.
  if (!SimPhcActive() || ifIndex <= 0 || softwareSystemNs == 0) return false;
  {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // if_nametoindex gives 0 while the adapter does not exist; the index then stays 0 and is
    // looked up again on the next datagram.
    if (s.ifIndex <= 0) s.ifIndex = int(if_nametoindex(s.params.adapter.c_str()));
    if (ifIndex != s.ifIndex) return false;
  }
  // Only sockets that asked for the card's stamps get them, as on a real card.
  int flags = 0;
  socklen_t len = sizeof flags;
  if (getsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, &len) != 0) return false;
  if (!(flags & SOF_TIMESTAMPING_RAW_HARDWARE)) return false;
  *rxNs = SimPhcFromSystem(softwareSystemNs);
  return true;
}
