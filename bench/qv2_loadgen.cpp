// QV2 (and NTP) load generator for bench/qv2_load.py: sends one kind of request to one server
// at a fixed rate for a fixed time and counts the replies of the expected shape. Standard
// library and POSIX only (`c++ -O2 -pthread`).
//
//   qv2_loadgen <address> <port> <rate per second> <seconds> <wait-ms> <noop|stats|ntp>
//
// noop: QV2 command 0, a reply counts when it is the 4-byte "ACK"; stats: the extended Stats
// request, a reply counts when it is 568 bytes; ntp: a mode-3 request, a mode-4 reply of at
// least 48 bytes counts. QV2 replies echo nothing, so `matched` equals `received` for them.
//
// Prints one line:
//   "sent=<n> received=<n> matched=<n> loss=<fraction> rate=<achieved per second>".
// Every request carries a sequence number in its transmit timestamp. A reply counts when it is
// a mode-4 packet of at least 48 bytes; loss is computed from that count for every server alike,
// because a server that is not synchronised returns a zero origin. `matched` counts the replies
// whose origin echoes one of our sequence numbers, each number once (a check on servers that do
// echo it: matched == received means no stray or repeated replies were counted).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {
constexpr int kBatch = 64;
constexpr int64_t kNs = 1000000000;

int64_t Mono() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * kNs + ts.tv_nsec;
}

void SleepUntil(int64_t t) {
  timespec ts{time_t(t / kNs), long(t % kNs)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: %s address port rate seconds wait-ms noop|stats|ntp\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[6];
  const bool ntp = kind == "ntp", stats = kind == "stats";
  if (!ntp && !stats && kind != "noop") {
    fprintf(stderr, "kind must be noop, stats or ntp\n");
    return 2;
  }
  const size_t requestLength = ntp ? 48 : stats ? 20 : 8;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) {
    fprintf(stderr, "bad address %s\n", argv[1]);
    return 2;
  }
  const double rate = atof(argv[3]);
  const double seconds = atof(argv[4]);
  const int waitMs = atoi(argv[5]);
  if (rate <= 0 || seconds <= 0 || seconds > 60 || rate > 2e6 || waitMs < 0 || waitMs > 10000) {
    fprintf(stderr, "rate must be 0-2000000, seconds 0-60 and wait-ms 0-10000\n");
    return 2;
  }
  // Whatever happens to the server, this process ends.
  alarm(unsigned(seconds + waitMs / 1000.0) + 20);

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    perror("socket");
    return 1;
  }
  // A receive queue large enough that our own socket never drops replies.
  int big = 16 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  timeval tv{0, 50000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  const uint64_t total = uint64_t(rate * seconds);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0}, matched{0};
  std::vector<bool> answered(total + 1, false);  // receiver thread only
  std::thread receiver([&] {
    uint8_t bufs[kBatch][1024];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i], sizeof bufs[i]};
      memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop.load()) {
      int n = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
      for (int i = 0; i < n; ++i) {
        if (!ntp) {
          const bool ok = stats ? msgs[i].msg_len == 568
                                : msgs[i].msg_len == 4 && memcmp(bufs[i], "ACK", 4) == 0;
          if (ok) {
            received.fetch_add(1);
            matched.fetch_add(1);
          }
          continue;
        }
        if (msgs[i].msg_len < 48 || (bufs[i][0] & 7) != 4) continue;
        received.fetch_add(1);
        uint64_t origin = 0;
        for (int b = 0; b < 8; ++b) origin = origin << 8 | bufs[i][24 + b];
        if (origin >= 1 && origin <= total && !answered[origin]) {
          answered[origin] = true;
          matched.fetch_add(1);
        }
      }
    }
  });

  uint8_t pkts[kBatch][48];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    memset(pkts[i], 0, 48);
    if (ntp) {
      pkts[i][0] = 0x23;  // version 4, client
    } else if (stats) {
      pkts[i][4] = 128;
      pkts[i][8] = 0x5E;                                   // request tag
      const uint32_t extended = 0x013462FB;                // offset 16: the 568-byte copy
      for (int b = 0; b < 4; ++b) pkts[i][16 + b] = uint8_t(extended >> (8 * b));
    }
    iov[i] = {pkts[i], requestLength};
    memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }

  const int64_t start = Mono();
  uint64_t sent = 0, sequence = 0;
  // Sends in small bursts every 200 microseconds (or less often at low rates), paced against
  // the start time so that a slow burst is made up in the next one.
  const int64_t tick = rate >= 5000 ? 200000 : int64_t(kNs / rate);
  bool failed = false;
  for (int64_t t = start; sent < total && !failed; t += tick) {
    SleepUntil(t);
    uint64_t due = uint64_t(double(Mono() - start) * rate / kNs) + 1;
    if (due > total) due = total;
    while (sent < due) {
      int n = int(due - sent < kBatch ? due - sent : kBatch);
      for (int i = 0; i < n; ++i) {
        uint64_t seq = ++sequence;
        if (ntp) {
          for (int b = 0; b < 8; ++b) pkts[i][40 + b] = uint8_t(seq >> (56 - 8 * b));
        } else {
          // Packet number: never 0, different per request (the duplicate filter passes loopback).
          for (int b = 0; b < 4; ++b) pkts[i][b] = uint8_t(seq >> (8 * b));
        }
      }
      int r = sendmmsg(fd, msgs, unsigned(n), 0);
      if (r <= 0) {
        if (errno == ENOBUFS || errno == EAGAIN || errno == ECONNREFUSED) {
          sent += uint64_t(n);  // offered but not taken: counts as lost
          continue;
        }
        perror("sendmmsg");
        failed = true;
        break;
      }
      sequence -= uint64_t(n - r);  // the unsent ones go again with the same numbers
      sent += uint64_t(r);
    }
  }
  const int64_t sendEnd = Mono();
  usleep(useconds_t(waitMs) * 1000);
  stop = true;
  receiver.join();
  close(fd);
  if (failed) return 1;
  uint64_t got = received.load();
  double loss = sent ? 1.0 - double(got) / double(sent) : 1.0;
  if (loss < 0) loss = 0;
  printf("sent=%llu received=%llu matched=%llu loss=%.5f rate=%.0f\n",
         static_cast<unsigned long long>(sent), static_cast<unsigned long long>(got),
         static_cast<unsigned long long>(matched.load()), loss,
         double(sent) * kNs / double(sendEnd - start > 0 ? sendEnd - start : 1));
  return 0;
}
