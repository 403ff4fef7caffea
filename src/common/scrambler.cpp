/*
 * Packs and unpacks the 80-byte manager password image: the seed in little-endian order, its
 * complement as a check word, then 72 bytes XORed with an Lcg stream from that seed. Parsing
 * applies Scramble again with the same seed, which undoes it.
 */
#include "common/scrambler.h"

#include <cstring>

#include "common/hash.h"

void Scramble(uint32_t seed, uint8_t* data, size_t length) {
  Lcg lcg(seed);
  for (size_t i = 0; i < length; ++i) data[i] ^= uint8_t(lcg.Next());
}

static void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
static uint32_t GetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void BuildPasswordFile(uint32_t seed, const char* password, size_t length,
                       uint8_t out[kPasswordFileSize]) {
  // Zeroing first leaves NULs after a short password, which ParsePasswordFile uses to find the end
  // of the text.
  std::memset(out, 0, kPasswordFileSize);
  PutLE32(out, seed);
  PutLE32(out + 4, ~seed);
  if (length > kPasswordMaxChars) length = kPasswordMaxChars;
  if (length) std::memcpy(out + 8, password, length);
  // All 72 bytes are scrambled, padding included.
  Scramble(seed, out + 8, kPasswordBytes);
}

bool ParsePasswordFile(const uint8_t image[kPasswordFileSize], char text[kPasswordBytes],
                       size_t* length) {
  const uint32_t seed = GetLE32(image);
  if (GetLE32(image + 4) != ~seed) return false;
  uint8_t plain[kPasswordBytes];
  std::memcpy(plain, image + 8, kPasswordBytes);
  Scramble(seed, plain, kPasswordBytes);
  // Without a NUL in the 72 bytes the text still stops at 71 characters.
  size_t n = 0;
  while (n < kPasswordMaxChars && plain[n] != 0) ++n;
  std::memcpy(text, plain, n);
  text[n] = 0;
  // Clears the descrambled password copy from the stack.
  SecureWipe(plain, sizeof plain);
  *length = n;
  return true;
}
