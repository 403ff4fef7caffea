// The AUTHENTICATION TLV (tlvType 0x8009): verifying the TLV that follows a received message's
// body, and signing our own messages. HMAC-SHA256 cut to 16 bytes (lengthField 22) and
// HMAC-SHA512 cut to 32 bytes (lengthField 38); keys, trust and the SPP come from the key ring.
// Key bytes and digests live only in local buffers that are wiped before every return.
#pragma once
#include <cstddef>
#include <cstdint>

struct PtpRxMessage;

constexpr uint16_t kTlvAuthentication = 0x8009;

namespace ptpauth {
// Verifies the last AUTHENTICATION TLV between bodyLength and rxLength of a message as it was
// received (wire order, nothing cleared or swapped). Returns a PtpAuthResult: 0 none found,
// 2 SPP, 3/4 key unknown/untrusted, 5 hash, 6 type, 7 length, 16/17 passed. keyId and spp are
// filled once the TLV has been read (else left alone).
uint8_t VerifyBytes(const uint8_t* msg, size_t rxLength, size_t bodyLength, uint16_t* keyId,
                    uint8_t* spp);
// The same over a receive record; stores the low 16 bits of the keyID and the SPP in it.
uint8_t Verify(PtpRxMessage& rec, size_t rxLength, size_t bodyLength);

// Called with every buffer that held key bytes or a digest, after it was wiped (tests check
// that it is all zero). nullptr to remove.
using WipeHook = void (*)(const uint8_t* buffer, size_t size);
void SetWipeHook(WipeHook hook);
}  // namespace ptpauth

// Appends an AUTHENTICATION TLV signed with keyId to the message of `length` bytes in `msg`
// (room for `capacity`): returns the new length, or `length` when nothing was signed
// (Signaling and Management, or a key-ring failure, logged at level 2 when the log level is
// 4 or higher). Delay_Req and Pdelay_Req use the parent's SPP, other types the key ring's.
size_t PTPSignOutgoingPacket(uint32_t keyId, uint8_t* msg, size_t length, size_t capacity);
// The same with the SPP given (the engine's parent SPP is passed by the wrapper above).
size_t PTPSignOutgoingPacketWithSpp(uint32_t keyId, uint8_t* msg, size_t length, size_t capacity,
                                    uint8_t parentSpp);
