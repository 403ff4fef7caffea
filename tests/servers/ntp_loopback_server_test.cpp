// A stand-alone NTP server built from the handler alone, for the interoperation tests with
// ntpdig, ntpq and tshark (tests/integration/test_ntp_server_*.py). It only runs when asked:
//   test_servers --gtest_also_run_disabled_tests --gtest_filter=NtpLoopbackServer.DISABLED_Serve
// with QV_NTP_SERVE=1 and, optionally, QV_NTP_SYNCED=1, QV_NTP_NTPQ=1, QV_NTP_KEYS=<keys file>,
// QV_NTP_ADDRESS (127.0.0.1), QV_NTP_PORT (123), QV_NTP_SECONDS (30), QV_NTP_READY=<file>.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/clock.h"
#include "common/timeutil.h"
#include "security/key_ring.h"
#include "servers/ntp_server.h"

namespace {

// Returns def when the variable is unset or empty, so an empty setting means the default.
std::string Env(const char* name, const char* def) {
  const char* v = getenv(name);
  return v && *v ? v : def;
}

NtpServerState ServeState(bool synced) {
  NtpServerState s;
  s.ntpqEnabled = Env("QV_NTP_NTPQ", "1") == "1";
  s.checkInterval = 64;
  s.sync.precision = -20;
  if (synced) {
    int64_t now = NowNs();
    s.sync.referenceTimestamp = NsToNtp(now - 10LL * 1000000000);
    s.sync.leap = 0;
    s.sync.stratum = 3;
    s.sync.rootDelay = NsToNtpShort(2000000);
    s.sync.rootDispersion = NsToNtpShort(1000000);
    s.sync.referenceId = 0xC0000201;  // 192.0.2.1
    s.sync.referenceProtocol = kProtoNTP;
    s.sync.lastOffsetNs = 120000;
    s.sync.lastSyncSeconds = uint32_t(now / 1000000000 - 10);
  }
  std::vector<NtpAssociation> table(2);
  for (size_t i = 0; i < table.size(); ++i) {
    NtpAssociation& a = table[i];
    auto& sin = reinterpret_cast<sockaddr_in&>(a.source);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(0xC0000201 + uint32_t(i));
    a.protocol = i == 0 ? kProtoNTP : kProtoPTPEvent;
    a.peerStatus = i == 0 ? 0x961A : 0x9014;
    a.stratum = i == 0 ? 2 : 1;
    a.mode = 4;
    a.reach = 0xFF;
    a.referenceId = i == 0 ? 0xC6336401 : 0x50545000;
    a.referenceTimestamp = s.sync.referenceTimestamp;
    a.originateTimestamp = s.sync.referenceTimestamp;
    a.receiveTimestamp = s.sync.referenceTimestamp;
    a.offsetNs = 120000;
    a.delayNs = 450000;
  }
  s.associations = std::make_shared<const std::vector<NtpAssociation>>(std::move(table));
  s.system = std::make_shared<const NtpSystemInfo>(
      NtpSystemInfo{"qvtest", "example.org", "Debian GNU/Linux 12 (bookworm)"});
  return s;
}

// Binds a UDP socket, then writes the process id to the QV_NTP_READY file, so a caller can wait
// until the bind is done. Polling in 100 ms steps lets the loop notice the end time even with no
// traffic. The receive time is taken right after recvfrom, and the state is rebuilt for each
// datagram so its times follow the clock. An empty reply means the datagram goes unanswered.
TEST(NtpLoopbackServer, DISABLED_Serve) {
  if (Env("QV_NTP_SERVE", "0") != "1") GTEST_SKIP() << "set QV_NTP_SERVE=1 to serve";
  std::string keys = Env("QV_NTP_KEYS", "");
  if (!keys.empty()) ASSERT_EQ(TheKeyRing().LoadKeys(keys), 0) << keys;
  bool synced = Env("QV_NTP_SYNCED", "0") == "1";
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(std::stoi(Env("QV_NTP_PORT", "123"))));
  inet_pton(AF_INET, Env("QV_NTP_ADDRESS", "127.0.0.1").c_str(), &addr.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  std::string ready = Env("QV_NTP_READY", "");
  if (!ready.empty()) std::ofstream(ready) << getpid() << "\n";

  int64_t end = MonotonicNs() + int64_t(std::stoi(Env("QV_NTP_SECONDS", "30"))) * 1000000000;
  unsigned answered = 0;
  while (MonotonicNs() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    uint8_t buf[1024];
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    int64_t rx = NowNs();
    if (n < 0) continue;
    char text[INET6_ADDRSTRLEN] = "";
    // The sender is converted as IPv4, matching the AF_INET socket.
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(from).sin_addr, text, sizeof text);
    std::vector<uint8_t> reply = NTP_OnDatagram(buf, size_t(n), rx, ServeState(synced), text);
    if (reply.empty()) continue;
    sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    ++answered;
  }
  close(fd);
  printf("answered %u datagrams\n", answered);
}

}  // namespace
