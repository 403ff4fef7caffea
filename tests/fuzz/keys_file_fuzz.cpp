// Keys-file parser: any text loads without crashing, and whatever it defines can be used to
// sign and verify an NTP packet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "security/key_ring.h"
#include "security/signing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KeyRing ring;
  ring.LoadKeysText(std::string(reinterpret_cast<const char*>(data), size));
  uint8_t pkt[kNtpPacketCapacity];
  for (uint32_t key = 1; key <= 8; ++key) {
    memset(pkt, 0x17, sizeof pkt);
    size_t length = 0;
    if (SignNTP(ring, key, pkt, sizeof pkt, &length) != rc::kOk) continue;
    uint32_t number = 0;
    if (VerifyNTP(ring, pkt, length, &number) != rc::kOk || number != key) abort();
  }
  uint8_t secret[64];
  size_t length = 0;
  for (uint32_t key = 1; key <= 8; ++key)
    for (int type = 1; type <= 4; ++type)
      if (ring.FindPTPKey(key, type, 0, secret, sizeof secret, &length) == rc::kOk &&
          length > sizeof secret)
        abort();
  return 0;
}
