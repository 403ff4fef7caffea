// Verification of the AUTHENTICATION TLV with the reference keys loaded: a fixed valid message
// body followed by whatever TLV chain the input brings (any types, lengths, keys, a cut at any
// point). The datagram sits in a buffer of exactly its length, so any read past what arrived
// is caught by the sanitizer. The first byte picks the body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ptp/ptp_auth.h"
#include "ptp/ptp_wire.h"
#include "security/key_ring.h"

namespace {
const char kKeys[] =
    "1 SHA256 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
    "2 SHA512 404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f606162636465666768696a"
    "6b6c6d6e6f707172737475767778797a7b7c7d7e7f\n"
    "3 SHA256 202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f\n"
    "TrustedKey 1 2\nptpSPP 0\nptpDelayReq 1\n";

// The bodies of the reference vectors: Announce, Sync, Follow_Up, Delay_Resp, Delay_Req.
const char* const kBodies[] = {
    "0b12005a0000000c0000000000000000000000000a1b2cfffe3d4e5f00011234000100006553f100075bcd1500250080"
    "06214e5d800a1b2cfffe3d4e5f000020",
    "00120056000002000000000000000000000000000a1b2cfffe3d4e5f0001004200fd00006553f10100000000",
    "08120046000000000000000012340000000000000a1b2cfffe3d4e5f0001004200fd00006553f101000000fa",
    "09120050000000000000000000000000000000000a1b2cfffe3d4e5f00010100000000006553f1023b9ac9ff02aabbff"
    "fe0000010001",
    "011200460000000000000000000000000000000002aabbfffe00000100017001007f00006553f103000001f4",
};

std::vector<uint8_t> FromHex(const char* hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    char two[3] = {hex[i], hex[i + 1], 0};
    out.push_back(uint8_t(strtoul(two, nullptr, 16)));
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = [] {
    TheKeyRing().LoadKeysText(kKeys);
    return true;
  }();
  (void)loaded;
  static const std::vector<std::vector<uint8_t>> bodies = [] {
    std::vector<std::vector<uint8_t>> b;
    for (const char* h : kBodies) b.push_back(FromHex(h));
    return b;
  }();
  if (size == 0) return 0;
  // Seeds are whole vectors: their first byte's message type picks the matching body, and the
  // rest of the input after that body is the TLV chain.
  size_t pick = 0;
  for (size_t i = 0; i < bodies.size(); ++i)
    if ((bodies[i][0] & 15) == (data[0] & 15)) pick = i;
  const std::vector<uint8_t>& body = bodies[pick];
  size_t tail = size > body.size() ? size - body.size() : 0;
  size_t length = body.size() + tail;
  if (length > kPtpMaxMessage + 64) return 0;
  uint8_t* msg = new uint8_t[length];
  memcpy(msg, body.data(), body.size());
  if (tail) memcpy(msg + body.size(), data + body.size(), tail);
  uint16_t keyId = 0;
  uint8_t spp = 0;
  uint8_t r = ptpauth::VerifyBytes(msg, length, body.size(), &keyId, &spp);
  switch (r) {
    case 0: case 2: case 3: case 4: case 5: case 6: case 7: case 16: case 17: break;
    default: abort();
  }
  delete[] msg;
  return 0;
}
