// Who owns the socket a local datagram came from (sock_diag), so that only root's sockets on
// this machine count as a manager.
#pragma once
#include <sys/socket.h>

#include <cstdint>

// The owner's uid of the UDP socket bound to `peer` that sent to `local` on this machine;
// false when the kernel does not know it.
bool LocalUdpSocketOwner(const sockaddr_storage& peer, const sockaddr_storage& local, uint32_t* uid);
// The same for the TCP socket on this machine whose local end is `peer` and remote end `local`
// (the other end of a connection we accepted).
bool LocalTcpSocketOwner(const sockaddr_storage& peer, const sockaddr_storage& local, uint32_t* uid);
