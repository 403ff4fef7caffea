// Datagrams per second through one UDP protocol thread (the QV2 Handler): ppoll wake-up,
// RecvMsgTS with a kernel stamp, length and duplicate filters, dispatch to a handler that does
// nothing. Runs in a private network namespace on lo (needs root) so the listeners' multicast
// joins stay inside it; without root the benchmark reports why it was skipped.
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "config/parms.h"
#include "net/listeners.h"
#include "net/protocol.h"
#include "net/sockets.h"

namespace {

std::atomic<uint64_t> gHandled{0};
std::string gSkip;
bool gReady = false;

bool SetUpOnce() {
  static bool done = false;
  if (done) return gReady;
  done = true;
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
    gSkip = "needs root for a private network namespace";
    return false;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  ioctl(fd, SIOCGIFFLAGS, &ifr);
  ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  bool up = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  // A second address on lo that is not loopback, so the duplicate filter is exercised.
  if (!up || system("ip addr add 10.231.9.1/32 dev lo >/dev/null 2>&1") != 0) {
    gSkip = "could not set up lo in the private namespace";
    return false;
  }
  // The logs are not opened: the few lines the listeners write go nowhere.
  parms.logLevel = 1;
  parms.adapterName = "lo";  // multicast joins on lo: nothing leaves the namespace
  parms.ptpEnabled = false;
  parms.ntpServerEnabled = false;
  DiscoverAdapters();
  DetectTimestamping();
  SetDatagramHandler(kProtoQV2UDP, [](const Datagram&, std::vector<DatagramReply>&) {
    gHandled.fetch_add(1, std::memory_order_relaxed);
  });
  if (StartThreads() != 0) {
    gSkip = "could not start the protocol threads";
    return false;
  }
  StartListeners();
  gReady = true;
  return true;
}

// Sends datagrams to the QV2 port keeping at most `window` in flight, so the socket's receive
// buffer never overflows and every datagram is counted.
void BM_UdpReceive(benchmark::State& state, const char* from) {
  if (!SetUpOnce()) {
    state.SkipWithError(gSkip.c_str());
    return;
  }
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_storage dst{};
  auto& d = reinterpret_cast<sockaddr_in&>(dst);
  d.sin_family = AF_INET;
  d.sin_port = htons(9909);
  inet_pton(AF_INET, from, &d.sin_addr);
  uint8_t msg[48] = {};
  const uint64_t window = 64;
  uint32_t sequence = 0;
  // A lost datagram would stall the window: give up after a second without progress.
  auto waitUntil = [](uint64_t target) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (gHandled.load(std::memory_order_relaxed) < target)
      if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
  };
  for (auto _ : state) {
    uint64_t start = gHandled.load();
    bool ok = true;
    for (uint64_t i = 0; i < 1000 && ok; ++i) {
      if (i >= window) ok = waitUntil(start + i - window + 1);
      ++sequence;  // unique prefixes: nothing is a duplicate
      memcpy(msg, &sequence, sizeof sequence);
      SendDatagram(fd, dst, msg, sizeof msg);
    }
    if (!ok || !waitUntil(start + 1000)) {
      state.SkipWithError("datagrams were lost");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
  close(fd);
}

BENCHMARK_CAPTURE(BM_UdpReceive, loopback_sender, "127.0.0.1")->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_UdpReceive, filtered_sender, "10.231.9.1")->UseRealTime()->MinTime(2.0);

}  // namespace
