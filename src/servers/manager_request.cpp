/*
 * Copies a manager request into a zero-padded fixed buffer, reads its little-endian fields without
 * going past that buffer, derives the transfer scrambler's seed, and checks the signature
 * according to the authentication type. DecodeManagerRequest fills the struct first; the accessors
 * and AuthenticateManager then read only its bytes, and the destructor wipes them.
 */
#include "servers/manager_request.h"

#include <algorithm>
#include <cstring>

#include "servers/status_layout.h"
#include "common/hash.h"
#include "security/signing.h"

// An offset whose four bytes do not all fit in the buffer reads as 0; inside the buffer, bytes
// that never arrived are already 0.
uint32_t ManagerRequest::U32(size_t offset) const {
  return offset + 4 <= sizeof bytes ? GetLE32(bytes + offset) : 0;
}

std::string ManagerRequest::Text(size_t offset) const {
  if (offset >= length) return "";
  const size_t end = std::min(length, sizeof bytes);
  const uint8_t* p = bytes + offset;
  // The NUL search is bounded by the received length capped at the buffer size, so text with no
  // terminator ends at the request's end.
  const size_t n = strnlen(reinterpret_cast<const char*>(p), end - offset);
  return std::string(reinterpret_cast<const char*>(p), n);
}

uint32_t ManagerRequest::ScrambleSeed(uint32_t ownSerial) const {
  return U32(8) ^ U32(0) ^ U32(12) ^ ownSerial;
}

ManagerRequest::~ManagerRequest() { SecureWipe(bytes, sizeof bytes); }

bool DecodeManagerRequest(const uint8_t* data, size_t length, ManagerRequest* out) {
  if (data == nullptr || length < kQV2HeaderSize) return false;
  out->length = std::min(length, sizeof out->bytes);
  std::memset(out->bytes, 0, sizeof out->bytes);
  std::memcpy(out->bytes, data, out->length);
  return true;
}

ResultCode AuthenticateManager(const ManagerRequest& request, bool passwordSet, KeyRing& ring) {
  switch (request.AuthType()) {
    case 2:
      if (passwordSet) return rc::kPasswordRequired;
      if (request.KeyOrValue() != kBuiltInManagerKey) return rc::kAuthWrongKeyType;
      return VerifyWithKey(ring, kBuiltInManagerKey, request.bytes, kQV2HeaderSize,
                           request.Digest(), 16);
    case 4:
      if (!passwordSet) return rc::kAuthWrongKeyType;
      return VerifyWithPassword(ring, request.KeyOrValue(), request.bytes, kQV2HeaderSize,
                                request.Digest(), 16);
    default:
      return rc::kAuthRequired;
  }
}
