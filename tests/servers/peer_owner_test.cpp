/*
 * Checks that LocalUdpSocketOwner reports the uid owning the UDP socket at its first address, over
 * IPv4 and IPv6 loopback. Running as root, the test binds a server socket to a loopback port
 * chosen by the kernel. It then forks a child that drops to uid 65534, binds its own socket and
 * sends that bound address back through a pipe. The child blocks on a second pipe, so its socket
 * stays open while the parent queries both directions.
 */
#include "servers/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

// Returns the address the kernel actually bound, including the port it picked when port 0 was
// requested.
sockaddr_storage Bound(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// The owner of the *sender's* socket is reported, not the owner of the receiving one.
TEST(PeerOwner, ReportsTheSendingSocketsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a socket as another user";
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    sockaddr_storage any{};
    any.ss_family = sa_family_t(family);
    if (family == AF_INET) reinterpret_cast<sockaddr_in&>(any).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    else reinterpret_cast<sockaddr_in6&>(any).sin6_addr = in6addr_loopback;
    const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    int server = socket(family, SOCK_DGRAM, 0);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&any), len), 0);
    int pipeFds[2], done[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
      // All three ids are changed before the socket is created, so the kernel records 65534 as the
      // socket's owner.
      if (setresuid(65534, 65534, 65534) != 0) _exit(1);
      int fd = socket(family, SOCK_DGRAM, 0);
      bind(fd, reinterpret_cast<sockaddr*>(&any), len);
      sockaddr_storage mine = Bound(fd);
      if (write(pipeFds[1], &mine, sizeof mine) != sizeof mine) _exit(1);
      // The read blocks until the parent writes to done, which keeps the child's socket alive
      // during both lookups.
      char c;
      (void)!read(done[0], &c, 1);  // hold the socket until the parent is done
      _exit(0);
    }
    sockaddr_storage peer{};
    ASSERT_EQ(read(pipeFds[0], &peer, sizeof peer), ssize_t(sizeof peer));
    uint32_t uid = 12345;
    EXPECT_TRUE(LocalUdpSocketOwner(peer, Bound(server), &uid));
    EXPECT_EQ(uid, 65534u);
    uid = 12345;
    // With the arguments swapped, the lookup is about the server socket, which the root parent
    // created, so uid 0 is expected.
    EXPECT_TRUE(LocalUdpSocketOwner(Bound(server), peer, &uid));
    EXPECT_EQ(uid, 0u);
    (void)!write(done[1], "x", 1);
    waitpid(child, nullptr, 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
    close(done[0]);
    close(done[1]);
    close(server);
    // Nobody on that port any more.
    EXPECT_FALSE(LocalUdpSocketOwner(peer, Bound(server), &uid));
  }
}

}  // namespace
