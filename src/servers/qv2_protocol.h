// QV2 wire basics shared by the daemon's server and qvprobe: the 8-byte header, the command
// codes and their names, and the magic values of the Stats variants.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint16_t kQV2Port = 9909;
constexpr size_t kQV2HeaderSize = 8;
constexpr size_t kQV2MaxRequest = 512;

// Header offsets.
constexpr size_t kQV2PacketNumber = 0;  // 4
constexpr size_t kQV2Command = 4;       // 1
constexpr size_t kQV2SubCode = 5;       // 1
constexpr size_t kQV2Length = 6;        // 2

enum QV2Command : uint8_t {
  kQV2Noop = 0, kQV2Filetime = 1, kQV2Systemtime = 2, kQV2Sync = 3, kQV2GetVersion = 4,
  kQV2TZSet = 5, kQV2TZGet = 6, kQV2Localtime = 7,
  kQV2Message = 102, kQV2Stats = 128, kQV2ResetStats = 129, kQV2ForeignMaster = 132,
  kQV2SetSlew = 150, kQV2GetSlew = 151,
  kQV2AuditDataRequest = 200, kQV2AuditLocate = 201, kQV2AuditTrigger = 202,
  kQV2AuditRecording = 203, kQV2AuditSync = 204, kQV2ReloadParms = 206,
  kQV2GetFile = 207, kQV2PutFile = 208, kQV2LogMonitor = 209, kQV2AuditReport = 219,
  kQV2GetHistory = 220,
};

// "Noop", "Stats", ... ; "Unknown" for codes without a name.
const char* QV2CommandName(uint8_t code);

// Stats request variants (offset 12 and 16 of the request).
constexpr uint32_t kStatsForeignMasters = 0x0133A0BD;
constexpr uint32_t kStatsForeignMastersArg = 0x0133A0D0;
constexpr uint32_t kStatsPtpSummary = 0x0132B72D;
constexpr uint32_t kStatsSystemDescription = 0x01343DE0;
constexpr uint32_t kStatsExtended = 0x013462FB;
// Message codes (offset 8 of command 102).
constexpr uint32_t kMessageCommand = 0x400207D0;
constexpr uint32_t kAuditDataMinimum = 1280;
constexpr uint32_t kBuiltInManagerKey = 0xF92EEBBE;
