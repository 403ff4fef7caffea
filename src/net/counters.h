// Service counters of the protocol threads and the TCP helpers. Every thread adds to them with
// atomic additions; the status record (Stats reply) copies them out.
#pragma once
#include <atomic>
#include <cstdint>

struct ServiceCounters {
  std::atomic<uint64_t> totalBytesReceived{0};
  std::atomic<uint64_t> totalBytesSent{0};
  std::atomic<uint64_t> tcpBytesReceived{0};
  std::atomic<uint64_t> tcpBytesSent{0};
  std::atomic<uint64_t> udpBytesReceived{0};  // NTP and QV2
  std::atomic<uint64_t> udpBytesSent{0};      // NTP and QV2
  std::atomic<uint32_t> udpRequestsServed{0};  // NTP and QV2 datagrams answered
  std::atomic<uint32_t> readySocketEvents{0};
  std::atomic<uint32_t> tcpConnectionsAccepted{0};
  std::atomic<uint32_t> tcpReceiveErrors{0};
  std::atomic<uint32_t> duplicatePackets{0};
  // Not part of the status record: datagrams and TCP commands that reached a thread while no
  // handler was installed, and datagrams longer than the receive buffer.
  std::atomic<uint32_t> unhandledDatagrams{0};
  std::atomic<uint32_t> unhandledTcpCommands{0};
  std::atomic<uint32_t> truncatedDatagrams{0};

  void Reset() {
    totalBytesReceived = 0; totalBytesSent = 0; tcpBytesReceived = 0; tcpBytesSent = 0;
    udpBytesReceived = 0; udpBytesSent = 0; udpRequestsServed = 0; readySocketEvents = 0;
    tcpConnectionsAccepted = 0; tcpReceiveErrors = 0; duplicatePackets = 0;
    unhandledDatagrams = 0; unhandledTcpCommands = 0; truncatedDatagrams = 0;
  }
};

extern ServiceCounters serviceCounters;
