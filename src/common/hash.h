// Hash primitives of both programs, over OpenSSL libcrypto (CRC-32 over zlib). libcrypto is
// loaded on the first digest; when it cannot be loaded every digest returns false.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class HashAlgo { kMD5, kSHA1, kSHA256, kSHA512 };

size_t DigestSize(HashAlgo algo);
// Loads libcrypto if it is not loaded yet; false when it cannot be loaded.
bool HashLibraryAvailable();
// Digest of data into out (DigestSize bytes); returns false only if the library fails.
bool Digest(HashAlgo algo, const void* data, size_t len, uint8_t* out);
// Digest of two pieces one after the other (key-then-message style keyed digests).
bool Digest2(HashAlgo algo, const void* a, size_t alen, const void* b, size_t blen, uint8_t* out);
// HMAC with the given algorithm.
bool Hmac(HashAlgo algo, const void* key, size_t keyLen, const void* data, size_t len,
          uint8_t* out);
uint32_t Crc32(const void* data, size_t len, uint32_t seed = 0);
// Overwrites memory in a way the optimiser cannot drop.
void SecureWipe(void* p, size_t len);
inline void SecureWipe(std::string& s) { SecureWipe(s.data(), s.size()); }
std::string ToHex(const uint8_t* p, size_t len);
