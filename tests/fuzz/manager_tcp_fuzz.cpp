// The manager's TCP commands over an in-memory connection (a socket pair): the request decoder,
// the authentication step and, for requests the harness re-signs with the built-in key, the
// get and put pipelines down to the files of a temporary root, the history request and the
// log monitor. Replies must have their fixed sizes; nothing outside the root is touched.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/paths.h"
#include "security/key_ring.h"
#include "servers/manager_tcp.h"
#include "servers/qv2_protocol.h"
#include "servers/status_layout.h"

namespace {
constexpr uint32_t kSerial = 0x12345678;

KeyRing& Ring() {
  static KeyRing* ring = [] {
    auto* r = new KeyRing;
    r->SetIdentifier(kSerial);
    return r;
  }();
  return *ring;
}

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  static char tmpl[] = "/tmp/qvmgrfuzz-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  std::atexit([] {
    const std::string cmd = std::string("rm -rf '") + tmpl + "'";
    if (std::system(cmd.c_str()) != 0) {}
  });
  paths::SetRootForTests(root);
  for (const char* d : {"/etc", "/etc/opt", "/etc/opt/quorvan", "/opt", "/opt/quorvan", "/opt/quorvan/bin",
                        "/opt/quorvan/etc", "/opt/quorvan/archives", "/opt/quorvan/packages", "/var", "/var/opt",
                        "/var/opt/quorvan", "/var/log", "/var/log/quorvan", "/tmp", "/tmp/quorvan"})
    mkdir((root + d).c_str(), 0755);
  for (const char* f : {"/etc/opt/quorvan/qvsyncd.conf", "/etc/opt/quorvan/qvsyncd.keys", "/opt/quorvan/README.txt"}) {
    FILE* fp = fopen((root + f).c_str(), "w");
    if (fp) {
      fputs("a = 1\n", fp);
      fclose(fp);
    }
  }
}

// Signs bytes 0-7 with the built-in key, as a manager who knows the serial number does.
void SignBuiltIn(uint8_t* request) {
  request[5] = 2;
  PutLE32(request + 12, kBuiltInManagerKey);
  char text[16];
  snprintf(text, sizeof text, "%04X-%04X", kSerial >> 16, kSerial & 0xFFFF);
  uint8_t buf[32];
  const size_t n = strlen(text);
  memcpy(buf, text, n);
  memcpy(buf + n, request, 8);
  uint8_t digest[16];
  Digest(HashAlgo::kMD5, buf, n + 8, digest);
  memcpy(request + 16, digest, 16);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  Setup();
  const uint8_t flags = data[0];
  static const uint8_t kCommands[] = {207, 208, 209, 220};
  const uint8_t command = kCommands[flags & 3];
  size_t requestLength = std::min<size_t>(data[1] + (flags & 4 ? 256 : 0), 512);
  data += 2;
  size -= 2;
  requestLength = std::min(requestLength, size);
  std::vector<uint8_t> request(data, data + requestLength);
  const uint8_t* stream = data + requestLength;
  const size_t streamLength = size - requestLength;
  if (request.size() < 8) request.resize(8);
  request[4] = command;
  if (flags & 8) {
    if (request.size() < 48) request.resize(48);
    SignBuiltIn(request.data());
    // Aim the put's length at what follows, so the pipeline runs to the install.
    if (command == 208 && (flags & 0x40)) {
      PutLE32(request.data() + 40, uint32_t(streamLength));
      PutLE32(request.data() + 36, Crc32(stream, streamLength));
    }
  }

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int big = 8 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  if (streamLength > 0 && send(sv[1], stream, streamLength, MSG_NOSIGNAL) != ssize_t(streamLength)) {
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  shutdown(sv[1], SHUT_WR);

  int actions = 0;
  ManagerTcpState st;
  st.serial = kSerial;
  st.readOnly = flags & 0x10;
  st.managerUpgrade = flags & 0x20;
  st.keyRing = &Ring();
  st.folders = {"/var/log/quorvan/", "/var/log/quorvan/"};
  st.updateManagerPassword = [] { return false; };
  st.isAuthorized = [flags](uint32_t, const std::string&) { return flags & 0x80 ? 126 : 0; };
  st.loopbackPeerIsRoot = [](const TcpRequest&) { return true; };
  st.requestReload = [&](const std::string&) { ++actions; };
  st.reloadKeys = [&] { ++actions; };
  st.restartAfterUpgrade = [&] { ++actions; };
  st.writeAdapters = [](const std::string&) { return 92; };

  TcpRequest req;
  req.data = request.data();
  req.length = request.size();
  req.socket = sv[0];
  req.allowed = (flags & 0x80) == 0 || (flags & 0x40) == 0;
  req.peerText = "10.0.0.2";
  req.peer.ss_family = AF_INET;
  TcpCommandResult result;
  switch (command) {
    case 207: result = QV2_TCP_GetFileReply(req, st); break;
    case 208: result = QV2_TCP_PutFileReply(req, st); break;
    case 209: result = QV2_TCP_LogMonitorReply(req, st); break;
    default: result = QV2_TCP_HistoryDataReply(req, st); break;
  }
  // What reached the peer: the reply's fixed parts hold.
  std::vector<uint8_t> reply;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    reply.insert(reply.end(), buf, buf + n);
  }
  if (reply.size() != result.bytesSent) abort();
  if (command == 208 && reply.size() != 8) abort();
  if (command == 207 && (reply.size() < 16 || reply.size() != 16 + GetLE32(reply.data() + 8))) abort();
  // A history request without flag bits selects no section and gets an empty answer.
  if (command == 220 && !reply.empty() && (reply.size() % 4 != 0 || GetLE32(reply.data()) != kHistoryMagic)) abort();
  if (!req.allowed && actions != 0) abort();
  if (!result.keepSocket) close(sv[0]);
  close(sv[1]);
  return 0;
}
