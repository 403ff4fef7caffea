// NTP client load generator: sends mode-3 requests to one server open-loop at a fixed rate for
// a fixed time, checks every reply and times it. Built and run by bench/ntp_load.py; standard
// library and POSIX only, so it builds with a plain `c++ -O2 -pthread`.
//
//   ntp_loadgen <address> <port> <rate per second> <seconds> [wait-ms] [tick-us]
//
// Open loop: every tick (default 500 µs) the requests due by then leave in sendmmsg batches,
// whatever the server answers, so a slow server cannot slow the offered load down. Each request
// carries a cookie in its transmit timestamp (a sequence number and a keyed check of it). A reply
// is valid when it is 48 bytes long, mode 4, and its origin timestamp is the cookie of a request
// we sent and that was not answered before. Our own receive queue's drops are read from the
// kernel (SO_RXQ_OVFL) and kept apart from the server's loss. The reply time is the kernel's
// receive stamp of the reply (SO_TIMESTAMPNS) less the time its request batch was sent.
//
// Prints one line of key=value pairs:
//   offered sent send_failed valid bad_length bad_mode unmatched duplicate own_drops
//   server_lost loss rate median_us p99_us max_us
// loss = server_lost / sent, server_lost = sent - valid - own_drops.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#ifndef SO_RXQ_OVFL
#define SO_RXQ_OVFL 40
#endif

namespace {
constexpr int kBatch = 256;
constexpr int64_t kNs = 1000000000;
constexpr uint32_t kNoReply = 0xFFFFFFFF;

int64_t Clock(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * kNs + ts.tv_nsec;
}

void SleepUntil(int64_t t) {
  timespec ts{time_t(t / kNs), long(t % kNs)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

uint32_t g_key = 0;
// The cookie of request `seq` (1-based): the number in the low half, a keyed check in the high.
uint64_t Cookie(uint32_t seq) { return uint64_t(g_key ^ (seq * 2654435761u)) << 32 | seq; }

uint64_t GetBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int b = 0; b < 8; ++b) v = v << 8 | p[b];
  return v;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s address port rate seconds [wait-ms] [tick-us]\n", argv[0]);
    return 2;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) {
    fprintf(stderr, "bad address %s\n", argv[1]);
    return 2;
  }
  const double rate = atof(argv[3]);
  const double seconds = atof(argv[4]);
  const int waitMs = argc > 5 ? atoi(argv[5]) : 500;
  const int tickUs = argc > 6 ? atoi(argv[6]) : 500;
  if (rate <= 0 || seconds <= 0 || seconds > 60 || rate > 2e6 || waitMs < 0 || waitMs > 10000 ||
      tickUs < 50 || tickUs > 100000 || rate * seconds > 4e9) {
    fprintf(stderr, "rate must be 0-2000000, seconds 0-60, wait-ms 0-10000, tick-us 50-100000\n");
    return 2;
  }
  // Whatever happens to the server, this process ends.
  alarm(unsigned(seconds + waitMs / 1000.0) + 20);
  g_key = std::random_device{}();

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    perror("socket");
    return 1;
  }
  // A large receive queue so that our own socket rarely drops; what it does drop is counted.
  int big = 16 << 20, one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  timeval tv{0, 20000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  const uint64_t total = uint64_t(rate * seconds);
  // Per request: its batch's send time (realtime, ns since the run's start) and its reply time
  // in µs (kNoReply until answered). Written by the sender before the send, by the receiver after.
  std::vector<int64_t> sentAt(total + 1, 0);
  std::vector<uint32_t> replyUs(total + 1, kNoReply);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sentSoFar{0};
  uint64_t valid = 0, badLength = 0, badMode = 0, unmatched = 0, duplicate = 0;
  uint32_t ownDrops = 0;

  std::thread receiver([&] {
    static uint8_t bufs[kBatch][128];
    static uint8_t ctrl[kBatch][128];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    for (int i = 0; i < kBatch; ++i) iov[i] = {bufs[i], sizeof bufs[i]};
    while (!stop.load(std::memory_order_relaxed)) {
      for (int i = 0; i < kBatch; ++i) {
        memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = ctrl[i];
        msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
      }
      int n = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
      for (int i = 0; i < n; ++i) {
        int64_t rx = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
          if (c->cmsg_level != SOL_SOCKET) continue;
          if (c->cmsg_type == SO_TIMESTAMPNS) {
            timespec ts;
            memcpy(&ts, CMSG_DATA(c), sizeof ts);
            rx = int64_t(ts.tv_sec) * kNs + ts.tv_nsec;
          } else if (c->cmsg_type == SO_RXQ_OVFL) {
            uint32_t d;
            memcpy(&d, CMSG_DATA(c), sizeof d);
            if (d > ownDrops) ownDrops = d;  // the socket's running total
          }
        }
        const uint8_t* p = bufs[i];
        if (msgs[i].msg_len != 48) {
          ++badLength;
          continue;
        }
        if ((p[0] & 7) != 4) {
          ++badMode;
          continue;
        }
        uint64_t origin = GetBE64(p + 24);
        uint32_t seq = uint32_t(origin);
        if (seq == 0 || seq > sentSoFar.load(std::memory_order_acquire) || origin != Cookie(seq)) {
          ++unmatched;
          continue;
        }
        if (replyUs[seq] != kNoReply) {
          ++duplicate;
          continue;
        }
        int64_t us = rx ? (rx - sentAt[seq]) / 1000 : 0;
        replyUs[seq] = uint32_t(us < 0 ? 0 : us > 0xFFFFFFF0 ? 0xFFFFFFF0 : us);
        ++valid;
      }
    }
  });

  static uint8_t pkts[kBatch][48];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    memset(pkts[i], 0, 48);
    pkts[i][0] = 0x23;  // version 4, client
    iov[i] = {pkts[i], 48};
    memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }

  const int64_t start = Clock(CLOCK_MONOTONIC);
  uint64_t sent = 0, sendFailed = 0, offered = 0;
  const int64_t tick = int64_t(tickUs) * 1000;
  bool failed = false;
  for (int64_t t = start; offered < total && !failed; t += tick) {
    SleepUntil(t);
    uint64_t due = uint64_t(double(Clock(CLOCK_MONOTONIC) - start) * rate / kNs) + 1;
    if (due > total) due = total;
    while (offered < due) {
      int n = int(due - offered < kBatch ? due - offered : kBatch);
      int64_t now = Clock(CLOCK_REALTIME);
      for (int i = 0; i < n; ++i) {
        uint32_t seq = uint32_t(offered + i + 1);
        sentAt[seq] = now;
        uint64_t c = Cookie(seq);
        for (int b = 0; b < 8; ++b) pkts[i][40 + b] = uint8_t(c >> (56 - 8 * b));
      }
      sentSoFar.store(offered + n, std::memory_order_release);
      int r = sendmmsg(fd, msgs, unsigned(n), 0);
      if (r < 0) {
        if (errno == ENOBUFS || errno == EAGAIN || errno == ECONNREFUSED) r = 0;
        else {
          perror("sendmmsg");
          failed = true;
          break;
        }
      }
      // Requests the kernel did not take are not sent: they keep their numbers unanswered.
      sent += uint64_t(r);
      sendFailed += uint64_t(n - r);
      offered += uint64_t(n);
    }
  }
  const int64_t sendEnd = Clock(CLOCK_MONOTONIC);
  usleep(useconds_t(waitMs) * 1000);
  stop = true;
  receiver.join();
  close(fd);
  if (failed) return 1;

  std::vector<uint32_t> times;
  times.reserve(valid);
  for (uint64_t s = 1; s <= offered; ++s)
    if (replyUs[s] != kNoReply) times.push_back(replyUs[s]);
  auto pct = [&](double q) -> unsigned long {
    if (times.empty()) return 0;
    size_t k = size_t(q * double(times.size() - 1));
    std::nth_element(times.begin(), times.begin() + long(k), times.end());
    return times[k];
  };
  unsigned long median = pct(0.5), p99 = pct(0.99), maxUs = pct(1.0);
  uint64_t accounted = valid + ownDrops;
  uint64_t lost = sent > accounted ? sent - accounted : 0;
  double loss = sent ? double(lost) / double(sent) : 1.0;
  printf("offered=%llu sent=%llu send_failed=%llu valid=%llu bad_length=%llu bad_mode=%llu "
         "unmatched=%llu duplicate=%llu own_drops=%u server_lost=%llu loss=%.5f rate=%.0f "
         "median_us=%lu p99_us=%lu max_us=%lu\n",
         static_cast<unsigned long long>(offered), static_cast<unsigned long long>(sent),
         static_cast<unsigned long long>(sendFailed), static_cast<unsigned long long>(valid),
         static_cast<unsigned long long>(badLength), static_cast<unsigned long long>(badMode),
         static_cast<unsigned long long>(unmatched), static_cast<unsigned long long>(duplicate),
         ownDrops, static_cast<unsigned long long>(lost), loss,
         double(sent) * kNs / double(sendEnd - start > 0 ? sendEnd - start : 1), median, p99,
         maxUs);
  return 0;
}
