/*
 * Answers NTP mode-6 control queries. NtpqReply checks the 12-byte control header and echoes the
 * request's identifying bytes into a zeroed reply of fixed size. For association 0 it fills the
 * payload with 4-byte association/status pairs (opcode 1) or the system variable text (opcode 2);
 * for any other association it fills it with that association's variable text. Rejected requests
 * pass through ErrorReply. The reply is then cut to the header plus the payload rounded up to a
 * multiple of 4.
 */
#include "servers/ntpq.h"

#include "common/byteorder.h"
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "daemon/version.h"

namespace {

bool IsPtp(ProtocolKind k) { return k == kProtoPTPEvent || k == kProtoPTPGeneral; }

// The reply must already be at least kNtpqHeaderLength + 4 bytes. The opcode keeps its echoed
// fields, gains the response and error bits, and carries the error code in the status word's high
// byte. Because the payload is still all zero at every call, the reply ends with four zero data
// bytes.
std::vector<uint8_t> ErrorReply(std::vector<uint8_t> reply, uint8_t opcode, uint8_t error) {
  reply[1] = uint8_t(opcode | 0xC0);
  reply[4] = error;
  reply[5] = 0;
  PutBE16(&reply[10], 4);
  reply.resize(kNtpqHeaderLength + 4);
  return reply;
}

// Host texts go inside a comma-separated variable list: keep them from breaking it.
std::string CleanValue(const std::string& s, size_t maxLength) {
  // Characters are truncated first and then replaced one for one, so the length never grows. For
  // example, "a,b=c" becomes "a b c".
  std::string out = s.substr(0, maxLength);
  for (char& c : out)
    if (c == ',' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20 ||
        static_cast<unsigned char>(c) >= 0x7F)
      c = ' ';
  return out;
}

std::string AddressText(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, text, sizeof text);
  else if (ss.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, text, sizeof text);
  return text;
}

size_t SystemVariables(const NtpServerState& state, char* out, size_t capacity) {
  static const NtpSystemInfo kNone;
  const NtpSystemInfo& info = state.system ? *state.system : kNone;
  uint64_t ref = state.sync.referenceTimestamp;
  int n = snprintf(out, capacity,
                   "version=qvsyncd %s,hostname=%s,domain=%s,system=%s,processor=x86_x64,"
                   "reftime=0x%08x.%08x\r\n",
                   kVersionString, CleanValue(info.hostName, 64).c_str(),
                   CleanValue(info.domainName, 64).c_str(),
                   CleanValue(info.systemDescription, 128).c_str(), unsigned(ref >> 32),
                   unsigned(ref & 0xFFFFFFFF));
  // snprintf returns the length it would have written. On truncation the count is clamped to
  // capacity - 1, the bytes actually in out; an encoding error gives 0. The NUL is never counted,
  // so it is never copied into the payload.
  return n < 0 ? 0 : size_t(n) < capacity ? size_t(n) : capacity - 1;
}

size_t PeerVariables(const NtpAssociation& a, int poll, char* out, size_t capacity) {
  int dstport = a.protocol == kProtoNTP ? 123 : IsPtp(a.protocol) ? 319 : 9909;
  // A precision of 0 marks it as unknown, so a fixed default is printed instead.
  int precision = a.precision != 0 ? a.precision : -11;
  int n = snprintf(
      out, capacity,
      "dstadr=%s,dstport=%d,\nsrcadr=%s,srcport=123,\njitter=0.000,dispersion=0.000,\n"
      "precision=%d,unreach=0,reach=0x%02x,\norg=0x%08x.%08x,rec=0x%08x.%08x,\n"
      "leap=%d,stratum=%d,refid=%s,\nreftime=0x%08x.%08x,offset=%g,delay=%g,\n"
      "pmode=%d,hmode=%d,hpoll=%d,ppoll=%d\n",
      "127.0.0.1", dstport, AddressText(a.source).c_str(), precision, unsigned(a.reach),
      unsigned(a.originateTimestamp >> 32), unsigned(a.originateTimestamp & 0xFFFFFFFF),
      unsigned(a.receiveTimestamp >> 32), unsigned(a.receiveTimestamp & 0xFFFFFFFF),
      int(a.leap), int(a.stratum), NtpqRefIdText(a.stratum, a.referenceId).c_str(),
      unsigned(a.referenceTimestamp >> 32), unsigned(a.referenceTimestamp & 0xFFFFFFFF),
      double(a.offsetNs) / 1e6, double(a.delayNs) / 1e6, int(a.mode), int(a.mode), poll, poll);
  return n < 0 ? 0 : size_t(n) < capacity ? size_t(n) : capacity - 1;
}
}  // namespace

uint16_t NtpqSystemStatus(const NtpSyncState& sync) {
  if (sync.referenceTimestamp == 0) return 0xC018;
  unsigned leap = sync.leap & 3;
  // A leap value of 3 is reported as 0 in this word.
  if (leap == 3) leap = 0;
  unsigned source = sync.referenceProtocol == kProtoNTP ? 6 : 7;
  // The leap indicator goes in bits 14-15, the source in bits 8-13, an event count of 1 in bits
  // 4-7 and code 5 in the low bits.
  return uint16_t(leap << 14 | source << 8 | 1 << 4 | 5);
}

std::string NtpqRefIdText(uint8_t stratum, uint32_t id) {
  uint8_t b[4] = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
  char text[32] = "";
  if (stratum >= 2 && stratum <= 15) {
    // A top octet of 0xF0 is the IPv6 form NtpReferenceIdOf builds, so only its three hash octets
    // are shown. An id of 0 gives an empty text.
    if (b[0] == 0xF0)
      snprintf(text, sizeof text, "IPv6 0x%02x%02x%02x", b[1], b[2], b[3]);
    else if (id != 0)
      snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
  }
  std::string out;
  // Printable octets only: the text ends up in a variable list that tools parse.
  for (uint8_t c : b)
    if (c > 32 && c < 127 && c != ',' && c != '=' && c != '"') out.push_back(char(c));
  return out;
}

std::vector<uint8_t> NtpqReply(const uint8_t* data, size_t length, const NtpServerState& state,
                               int64_t receiveNs) {
  // This length check guards the memcpy below, which always reads a full header.
  if (!state.ntpqEnabled || length < kNtpqHeaderLength) return {};
  uint8_t req[kNtpqHeaderLength];
  memcpy(req, data, sizeof req);

  std::vector<uint8_t> reply(kNtpqHeaderLength + kNtpqDataLength, 0);
  uint8_t opcode = req[1] & 0x1F;
  // Bytes 0, 2-3 and 6-7 (version/mode, sequence, association) are echoed. Status, offset and
  // count stay zero until they are set below.
  reply[0] = req[0];
  reply[1] = uint8_t(opcode | 0x80);
  reply[2] = req[2];
  reply[3] = req[3];
  reply[6] = req[6];
  reply[7] = req[7];

  // Any of the response, error or more bits in a request makes it malformed.
  if (req[1] & 0xE0) return ErrorReply(std::move(reply), opcode, kNtpqBadFormat);
  if (opcode != 1 && opcode != 2) return ErrorReply(std::move(reply), opcode, kNtpqBadOpcode);

  uint16_t association = GetBE16(req + 6);
  uint8_t* payload = &reply[kNtpqHeaderLength];
  size_t count = 0;
  uint16_t status;
  static const std::vector<NtpAssociation> kEmpty;
  const std::vector<NtpAssociation>& table = state.associations ? *state.associations : kEmpty;

  if (association == 0) {
    status = NtpServerSynchronised(state, receiveNs) ? NtpqSystemStatus(state.sync) : 0xC018;
    if (opcode == 1) {
      // The cap keeps the payload within kNtpqDataLength: 116 entries × 4 bytes = 464, which is at
      // most 468.
      size_t entries = table.size() < kNtpqMaxStatusEntries ? table.size() : kNtpqMaxStatusEntries;
      for (size_t i = 0; i < entries; ++i) {
        PutBE16(payload + 4 * i, uint16_t(kNtpqFirstAssociation + i));
        PutBE16(payload + 4 * i + 2, table[i].peerStatus);
      }
      count = 4 * entries;
    } else {
      // The extra byte leaves room for snprintf's terminating NUL, so up to kNtpqDataLength text
      // bytes fit.
      char text[kNtpqDataLength + 1];
      count = SystemVariables(state, text, sizeof text);
      memcpy(payload, text, count);
    }
  } else {
    // For associations below the first, this subtraction wraps. The first test of the condition is
    // what rejects them.
    size_t index = size_t(association) - kNtpqFirstAssociation;
    if (association < kNtpqFirstAssociation || index >= table.size())
      return ErrorReply(std::move(reply), opcode, kNtpqUnknownAssociation);
    const NtpAssociation& entry = table[index];
    status = entry.peerStatus;
    char text[kNtpqDataLength + 1];
    count = PeerVariables(entry, NtpPollFromInterval(state.checkInterval), text, sizeof text);
    memcpy(payload, text, count);
  }
  PutBE16(&reply[4], status);
  PutBE16(&reply[10], uint16_t(count));
  // The payload is padded to a multiple of 4 with the zero bytes already there. For example, count
  // 13 keeps 16 data bytes.
  reply.resize(kNtpqHeaderLength + ((count + 3) & ~size_t(3)));
  return reply;
}
