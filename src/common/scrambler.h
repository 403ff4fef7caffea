// The small linear congruential generator shared by the manager-password file and file
// transfers, and the XOR scrambler built on it (its own inverse).
#pragma once
#include <cstddef>
#include <cstdint>

// x(n+1) = ((x(n) * 214013 + 2531011) >> 16) & 0x7FFF, in 64-bit arithmetic.
class Lcg {
 public:
  explicit Lcg(uint32_t seed) : x_(seed) {}
  uint32_t Next() {
    x_ = ((x_ * 214013ULL + 2531011ULL) >> 16) & 0x7FFF;
    return uint32_t(x_);
  }

 private:
  uint64_t x_;
};

// XORs byte i with the low 8 bits of the (i+1)th value drawn from Lcg(seed).
void Scramble(uint32_t seed, uint8_t* data, size_t length);

// The manager.password file: seed, its complement, 72 scrambled password bytes.
constexpr size_t kPasswordFileSize = 80;
constexpr size_t kPasswordBytes = 72;
constexpr size_t kPasswordMaxChars = 71;

// Builds the 80-byte file image for a password of at most 71 characters (longer is cut).
void BuildPasswordFile(uint32_t seed, const char* password, size_t length,
                       uint8_t out[kPasswordFileSize]);
// Reads an 80-byte image: false when the check word is wrong. *length gets the text's length
// (at most 71, even when the 72 bytes hold no NUL); text receives it NUL-terminated.
bool ParsePasswordFile(const uint8_t image[kPasswordFileSize], char text[kPasswordBytes],
                       size_t* length);
