// The signed prefix of the manager's TCP requests (commands 207, 208, 220), decoded once, and
// the one authentication step that every signed request passes.
//
//   0  8  QV2 header (byte 5: authentication type)
//   8  4  the manager's serial number
//  12  4  key number (type 2) or signing value (type 4)
//  16 16  digest over bytes 0-7
//  32  4  file selector (207, 208) or history flags (220)
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "servers/qv2_protocol.h"

class KeyRing;

// The request as a fixed 512-byte area: bytes past what arrived read as 0, so no field reads
// beyond the request whatever offset it names.
struct ManagerRequest {
  uint8_t bytes[kQV2MaxRequest] = {};
  size_t length = 0;

  uint8_t Command() const { return bytes[4]; }
  uint8_t AuthType() const { return bytes[5]; }
  uint32_t U32(size_t offset) const;
  uint32_t ManagerSerial() const { return U32(8); }
  uint32_t KeyOrValue() const { return U32(12); }
  const uint8_t* Digest() const { return bytes + 16; }
  uint32_t Selector() const { return U32(32); }
  // Text at an offset, ending at the first NUL or at the received length; empty when the
  // request ends before the offset.
  std::string Text(size_t offset) const;
  // The transfer scrambler's seed: bytes 8-11 XOR bytes 0-3 XOR bytes 12-15 XOR our serial.
  uint32_t ScrambleSeed(uint32_t ownSerial) const;
  ~ManagerRequest();
};

// Copies at most 512 bytes of a request (longer input is cut; the TCP thread never passes
// more). False for less than the 8-byte header.
bool DecodeManagerRequest(const uint8_t* data, size_t length, ManagerRequest* out);

// Type 2: with a manager password set 45002; else the key must be the built-in one (40007)
// and its digest over bytes 0-7 must match. Type 4: without a password 40007; else the
// password's digest must match. Other types 40008.
ResultCode AuthenticateManager(const ManagerRequest& request, bool passwordSet, KeyRing& ring);
