// The 8-bit protocol number used by time sources, listeners, samples and logs.
#pragma once
#include <cstdint>

enum ProtocolKind : uint8_t {
  kProtoQV2UDP = 0,
  kProtoNTP = 1,
  kProtoQV2TCP = 7,
  kProtoPTPEvent = 17,
  kProtoPTPGeneral = 18,
  kProtoHyperV = 20,
  kProtoMixed = 253,
  kProtoUnknownWord = 254,
  kProtoAny = 255,
};
