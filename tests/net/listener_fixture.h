// Fixture of the listener and protocol-thread tests: adapters discovered in the private
// namespace, listeners and threads stopped after each test, handlers removed.
#pragma once
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "config/parms.h"
#include "net/listener_testing.h"
#include "net/listeners.h"
#include "net/net_env.h"
#include "net/protocol.h"
#include "net/sockets.h"
#include "net/tcp_commands.h"

namespace nettest {

// What a handler saw.
struct Seen {
  std::vector<uint8_t> bytes;
  sockaddr_storage from{}, local{};
  int ifIndex = 0;
  int64_t rxTimeNs = 0, handledNs = 0;
  CastKind cast = kCastUnicast;
  ProtocolKind proto = kProtoAny;
  int listenerId = -1;
};

// Records every datagram of the protocols it is installed for; optionally answers. The handler
// shares what it records: a protocol thread may still be inside it when a test's Recorder goes
// out of scope (the fixture stops the threads only afterwards).
class Recorder {
 public:
  void Install(ProtocolKind proto, std::vector<uint8_t> reply = {}) {
    SetDatagramHandler(proto, [st = st_, reply](const Datagram& d, std::vector<DatagramReply>& out) {
      Seen s;
      s.handledNs = NowNs();
      s.bytes.assign(d.data, d.data + d.len);
      s.from = d.from;
      s.local = d.local;
      s.ifIndex = d.ifIndex;
      s.rxTimeNs = d.rxTimeNs;
      s.cast = d.cast;
      s.proto = d.proto;
      s.listenerId = d.listenerId;
      {
        std::lock_guard<std::mutex> lk(st->mu);
        st->seen.push_back(std::move(s));
      }
      st->cv.notify_all();
      if (!reply.empty()) {
        DatagramReply r;
        r.bytes = reply;
        out.push_back(std::move(r));
      }
    });
  }
  // Waits until at least n datagrams were seen (false after the time-out).
  bool WaitFor(size_t n, int timeoutMs = 2000) {
    std::unique_lock<std::mutex> lk(st_->mu);
    return st_->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return st_->seen.size() >= n; });
  }
  std::vector<Seen> All() {
    std::lock_guard<std::mutex> lk(st_->mu);
    return st_->seen;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(st_->mu);
    return st_->seen.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->seen.clear();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Seen> seen;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

inline void RemoveAllHandlers() {
  for (ProtocolKind k : {kProtoQV2UDP, kProtoNTP, kProtoPTPEvent, kProtoPTPGeneral})
    SetDatagramHandler(k, nullptr);
  for (uint8_t c : {kTcpCmdAcknowledge, kTcpCmdGetFile, kTcpCmdPutFile, kTcpCmdLogMonitor,
                    kTcpCmdHistoryData})
    SetTcpCommandHandler(c, nullptr);
  SetTcpPeerAuthorizer(nullptr);
}

class ListenerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VethReady()) GTEST_SKIP() << SkipReason();
    DefaultNetworkParms();
    SetBindRetryDelayMsForTests(10);
    ASSERT_EQ(DiscoverAdapters(), 0);
    ASSERT_EQ(DetectTimestamping(), 0);
  }
  void TearDown() override {
    StopAllListeners();
    StopThreads();
    RemoveAllHandlers();
    DefaultNetworkParms();
  }
};

// Waits for one datagram on fd; the number of bytes, or -1 after the time-out.
inline ssize_t RecvWithin(int fd, void* buf, size_t cap, int timeoutMs,
                          sockaddr_storage* from = nullptr) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return -1;
  socklen_t len = sizeof(sockaddr_storage);
  sockaddr_storage tmp;
  return recvfrom(fd, buf, cap, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from ? from : &tmp), &len);
}

inline bool Contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

}  // namespace nettest
