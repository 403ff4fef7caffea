// Socket helpers shared by the protocol threads, the manager commands and the clients:
// whole-buffer sends and receives, multicast joins, address texts.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.h"

// sendto with MSG_NOSIGNAL until every byte is gone (repeats on EINTR). 0 or errno.
ResultCode SendDatagram(int fd, const sockaddr_storage& destination, const void* data, size_t length);
// Sends every byte on a connected TCP socket. 0, or ECONNRESET for a lost peer, else errno.
// Logs "TCP send to %s failed" when peerText is not empty.
ResultCode SendBytesTCP(int fd, const void* data, size_t length, const std::string& peerText);
// Receives exactly length bytes. ETIMEDOUT when the peer goes quiet (receive time-out) or
// closes, ECONNRESET on any other failure. Logs "TCP recv from %s failed" when peerText is not
// empty.
ResultCode RecvBytesTCP(int fd, void* buffer, size_t length, const std::string& peerText);
// Sends a whole open file from offset 0 to its end. 0 or errno.
ResultCode SendFileTCP(int fileFd, int fd);

// Joins (refresh: drops first, then re-adds) a multicast group on one interface (ifIndex != 0)
// or on every up, multicast, non-loopback adapter that has an address of the family.
// 0, 10002 when no join succeeded, 96 for a family other than IPv4/IPv6.
ResultCode JoinMulticastGroup(int fd, int family, int ifIndex, const std::string& group, bool refresh);

// 127.0.0.1 or ::1.
bool IsLoopbackPeer(const sockaddr_storage& addr);
// An address of this machine: anything in 127.0.0.0/8 or ::1 (also IPv4-mapped), or an address
// a socket of ours can be bound to. A user of this machine may send from any of them, not only
// from 127.0.0.1.
bool IsLocalAddress(const sockaddr_storage& addr);
// "a.b.c.d" / IPv6 text of an address, without the port (at most 63 characters).
std::string AddressText(const sockaddr_storage& addr);
uint16_t AddressPort(const sockaddr_storage& addr);  // host order
void SetAddressPort(sockaddr_storage& addr, uint16_t port);
socklen_t AddressLength(const sockaddr_storage& addr);

// The DSCP code point for a configured network:port319dscp / port320dscp value. The keys
// accept 0..224 with defaults 128 and 96: values up to 63 are DSCP code points; larger values
// are whole type-of-service bytes (128 = CS4, 96 = CS3, 224 = CS7) whose upper six bits are
// the code point. Masking with 0x3F instead would turn the default 128 into 0 (no marking).
int DscpCodePoint(int configured);
// Writes the code point into IP_TOS keeping the two ECN bits. 0 or errno.
ResultCode SetDscp(int fd, int codePoint);
