#include "common/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <climits>

namespace {
const EVP_MD* Md(HashAlgo algo) {
  switch (algo) {
    case HashAlgo::kMD5: return EVP_md5();
    case HashAlgo::kSHA1: return EVP_sha1();
    case HashAlgo::kSHA256: return EVP_sha256();
    case HashAlgo::kSHA512: return EVP_sha512();
  }
  return nullptr;
}

// Frees the context on every path.
struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};
}  // namespace

size_t DigestSize(HashAlgo algo) {
  switch (algo) {
    case HashAlgo::kMD5: return 16;
    case HashAlgo::kSHA1: return 20;
    case HashAlgo::kSHA256: return 32;
    case HashAlgo::kSHA512: return 64;
  }
  return 0;
}

bool Digest(HashAlgo algo, const void* data, size_t len, uint8_t* out) {
  return Digest2(algo, data, len, nullptr, 0, out);
}

bool Digest2(HashAlgo algo, const void* a, size_t alen, const void* b, size_t blen, uint8_t* out) {
  const EVP_MD* md = Md(algo);
  MdCtx c;
  if (md == nullptr || c.ctx == nullptr) return false;
  unsigned int outLen = 0;
  return EVP_DigestInit_ex(c.ctx, md, nullptr) == 1 &&
         (alen == 0 || EVP_DigestUpdate(c.ctx, a, alen) == 1) &&
         (blen == 0 || EVP_DigestUpdate(c.ctx, b, blen) == 1) &&
         EVP_DigestFinal_ex(c.ctx, out, &outLen) == 1;
}

bool Hmac(HashAlgo algo, const void* key, size_t keyLen, const void* data, size_t len,
          uint8_t* out) {
  const EVP_MD* md = Md(algo);
  if (md == nullptr || keyLen > size_t(INT_MAX)) return false;
  static const uint8_t kEmpty = 0;  // HMAC wants a non-null key even when it is empty
  unsigned int outLen = 0;
  return HMAC(md, keyLen ? key : &kEmpty, int(keyLen),
              len ? static_cast<const unsigned char*>(data) : &kEmpty, len, out,
              &outLen) != nullptr;
}

uint32_t Crc32(const void* data, size_t len, uint32_t seed) {
  uLong crc = seed;
  const Bytef* p = static_cast<const Bytef*>(data);
  // zlib takes the length as uInt; feed large buffers in pieces.
  while (len > 0) {
    uInt piece = len > 0x40000000 ? 0x40000000 : uInt(len);
    crc = crc32(crc, p, piece);
    p += piece;
    len -= piece;
  }
  return uint32_t(crc);
}

void SecureWipe(void* p, size_t len) {
  if (p != nullptr && len > 0) OPENSSL_cleanse(p, len);
}

std::string ToHex(const uint8_t* p, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}
