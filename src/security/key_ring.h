// The key ring: the symmetric keys of qvsyncd.keys, the built-in key made from the serial
// number, the PTP key choices and the manager password. One instance per process; every
// member is guarded by the key-ring mutex and secrets only leave it as wiped-on-destruction
// copies.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "common/result.h"

enum KeyType : uint8_t { kKeyMD5 = 1, kKeySHA1 = 2, kKeySHA256 = 3, kKeySHA512 = 4 };

// Outside the file's 1-65535 range so that it can never be redefined there.
constexpr uint32_t kBuiltInKeyNumber = 0xF92EEBBE;

// "MD5", "SHA1", "SHA256", "SHA512" or "unknown".
const char* KeyTypeName(int type);

// A copy of secret material; zeroed when it goes out of scope.
class SecretBuffer {
 public:
  static constexpr size_t kCapacity = 128;
  SecretBuffer() = default;
  ~SecretBuffer() { Clear(); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  void Assign(const void* p, size_t n);
  void Clear();
  const uint8_t* data() const { return bytes_; }
  size_t size() const { return size_; }

 private:
  uint8_t bytes_[kCapacity] = {};
  size_t size_ = 0;
};

struct Key {
  uint16_t number = 0;
  bool trusted = false;
  uint8_t type = 0;
  char secretText[129] = {};  // as written in the file, at most 128 characters
  uint8_t secretTextLen = 0;
  uint8_t secretBytes[64] = {};  // SHA types: the text decoded from hexadecimal

  Key() = default;
  Key(const Key& other);
  Key& operator=(const Key& other);
  ~Key();
};

// The keyword values of the keys file, read before they are applied.
struct KeyRingSettings {
  uint16_t broadcastKey = 0;
  uint8_t ptpSPP = 0;
  uint16_t ptpAnnounceKey = 0, ptpSyncKey = 0, ptpDelayRespKey = 0, ptpPDelayRespKey = 0,
           ptpDelayReqKey = 0, ptpPDelayReqKey = 0;
};

// Reads keys-file text into keys (trust applied) and settings (which start as the caller's
// current values). Bad lines are skipped.
void ParseKeysText(const std::string& text, std::map<uint16_t, Key>* keys,
                   KeyRingSettings* settings);

class KeyRing {
 public:
  // Reads the keys file and swaps its keys in. 0, or the errno of opening the file (the key
  // ring is then unchanged).
  ResultCode LoadKeys(const std::string& path);
  // The same from text already in memory.
  void LoadKeysText(const std::string& text);
  // Rebuilds the built-in key's secret ("%04X-%04X") when the serial number changed.
  void SetIdentifier(uint32_t identifier);
  uint32_t Identifier();
  std::string IdentifierText();

  // The secret used for hashing with a key and the key's type. 40001 for a missing key or an
  // empty secret, 40002 for an untrusted one.
  ResultCode GetKeySecret(uint32_t keyNumber, SecretBuffer* secret, int* type);
  // The PTP authentication lookup: 40000 SPP mismatch, 40001 missing, 40003 other type,
  // 40002 untrusted; else the secret bytes and their length.
  ResultCode FindPTPKey(uint32_t keyNumber, int typeIndex, uint8_t spp, uint8_t* secret,
                        size_t capacity, size_t* length);
  bool KeyExists(uint32_t keyNumber);
  // The key's type (0 when missing); returns whether it is trusted.
  bool KeyInfo(uint32_t keyNumber, int* type);
  // keyNumber when it names a SHA256 or SHA512 key, else 0.
  uint16_t PTPKeyUsable(uint32_t keyNumber);

  KeyRingSettings Settings();

  // Manager password (set by the manager-password reader).
  void SetManagerPassword(const char* text, size_t length);
  void ClearManagerPassword();
  bool HasManagerPassword();
  // Copies the password text out; false when none is set.
  bool GetManagerPassword(SecretBuffer* out);

  // Drops every file key and the password (tests).
  void Reset();

 private:
  void SwapIn(std::map<uint16_t, Key>& keys, const KeyRingSettings& read);
  const Key* FindLocked(uint32_t keyNumber) const;

  std::mutex mutex_;
  char identifierText_[32] = {};
  uint32_t identifier_ = 0;
  bool identifierSet_ = false;
  uint8_t managerPassword_[72] = {};
  bool hasManagerPassword_ = false;
  std::map<uint16_t, Key> keys_;
  KeyRingSettings settings_;
};

KeyRing& TheKeyRing();

// Makes the configuration loader reload the key ring whenever it runs as root (start-up and
// every reload). Keeps any hook installed before it.
void SecurityInstallHooks();
