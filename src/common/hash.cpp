#include "common/hash.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <climits>
#include <cstring>

// libcrypto is mapped on the first digest, not at start-up: a daemon with no keys and no
// passwords never needs it, and it would be the largest library in its memory. The soname is
// the one the build found (the library itself stays the system's, with its security updates).
#ifndef QV_LIBCRYPTO_SONAME
#define QV_LIBCRYPTO_SONAME "libcrypto.so.3"
#endif

namespace {
struct Crypto {
  decltype(&EVP_md5) md5 = nullptr;
  decltype(&EVP_sha1) sha1 = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_sha512) sha512 = nullptr;
  decltype(&EVP_MD_CTX_new) ctxNew = nullptr;
  decltype(&EVP_MD_CTX_free) ctxFree = nullptr;
  decltype(&EVP_DigestInit_ex) init = nullptr;
  decltype(&EVP_DigestUpdate) update = nullptr;
  decltype(&EVP_DigestFinal_ex) final = nullptr;
  decltype(&HMAC) hmac = nullptr;
  bool ok = false;
};

template <typename F>
bool Resolve(void* lib, const char* name, F* fn) {
  *fn = reinterpret_cast<F>(dlsym(lib, name));
  return *fn != nullptr;
}

Crypto Load() {
  Crypto c;
  void* lib = dlopen(QV_LIBCRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return c;
  c.ok = Resolve(lib, "EVP_md5", &c.md5) && Resolve(lib, "EVP_sha1", &c.sha1) &&
         Resolve(lib, "EVP_sha256", &c.sha256) && Resolve(lib, "EVP_sha512", &c.sha512) &&
         Resolve(lib, "EVP_MD_CTX_new", &c.ctxNew) && Resolve(lib, "EVP_MD_CTX_free", &c.ctxFree) &&
         Resolve(lib, "EVP_DigestInit_ex", &c.init) && Resolve(lib, "EVP_DigestUpdate", &c.update) &&
         Resolve(lib, "EVP_DigestFinal_ex", &c.final) && Resolve(lib, "HMAC", &c.hmac);
  // The library stays mapped for the life of the process (the pointers above point into it).
  return c;
}

// Loaded once, by whichever thread hashes first.
const Crypto& Lib() {
  static const Crypto lib = Load();
  return lib;
}

const EVP_MD* Md(const Crypto& c, HashAlgo algo) {
  switch (algo) {
    case HashAlgo::kMD5: return c.md5();
    case HashAlgo::kSHA1: return c.sha1();
    case HashAlgo::kSHA256: return c.sha256();
    case HashAlgo::kSHA512: return c.sha512();
  }
  return nullptr;
}

// Frees the context on every path.
struct MdCtx {
  explicit MdCtx(const Crypto& c) : lib(c), ctx(c.ctxNew()) {}
  ~MdCtx() { lib.ctxFree(ctx); }
  const Crypto& lib;
  EVP_MD_CTX* ctx;
};
}  // namespace

bool HashLibraryAvailable() { return Lib().ok; }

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
  const Crypto& lib = Lib();
  bool ok = false;
  if (lib.ok) {
    const EVP_MD* md = Md(lib, algo);
    MdCtx c(lib);
    unsigned int outLen = 0;
    ok = md != nullptr && c.ctx != nullptr && lib.init(c.ctx, md, nullptr) == 1 &&
         (alen == 0 || lib.update(c.ctx, a, alen) == 1) &&
         (blen == 0 || lib.update(c.ctx, b, blen) == 1) && lib.final(c.ctx, out, &outLen) == 1;
  }
  if (!ok) std::memset(out, 0, DigestSize(algo));  // never an uninitialised digest
  return ok;
}

bool Hmac(HashAlgo algo, const void* key, size_t keyLen, const void* data, size_t len,
          uint8_t* out) {
  const Crypto& lib = Lib();
  bool ok = false;
  if (lib.ok && keyLen <= size_t(INT_MAX)) {
    const EVP_MD* md = Md(lib, algo);
    static const uint8_t kEmpty = 0;  // HMAC wants a non-null key even when it is empty
    unsigned int outLen = 0;
    ok = md != nullptr &&
         lib.hmac(md, keyLen ? key : &kEmpty, int(keyLen),
                  len ? static_cast<const unsigned char*>(data) : &kEmpty, len, out, &outLen) != nullptr;
  }
  if (!ok) std::memset(out, 0, DigestSize(algo));
  return ok;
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
  // glibc's explicit_bzero is not removed by the optimiser, and needs no crypto library.
  if (p != nullptr && len > 0) explicit_bzero(p, len);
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
