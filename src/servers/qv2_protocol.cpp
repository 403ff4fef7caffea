/*
 * Gives each QV2 command code its display name for log lines; QV2ServerInstall registers this
 * function as the namer for both the UDP and the TCP protocol.
 */
#include "servers/qv2_protocol.h"

const char* QV2CommandName(uint8_t code) {
  switch (code) {
    case 0: return "Noop";
    case 1: return "Filetime";
    case 2: return "Systemtime";
    case 3: return "Sync";
    case 4: return "GetVersion";
    case 5: return "TZSet";
    case 6: return "TZGet";
    case 7: return "Localtime";
    // Codes 10 to 14 and 80 to 83 are named here even though QV2_OnDatagram sends those commands
    // no reply.
    case 10: return "DiscoverMaster";
    case 11: return "DiscoverSlave";
    case 12: return "DiscoverIndie";
    case 13: return "DiscoverAny";
    case 14: return "DiscoverPulse";
    case 80: return "MasterChanged";
    case 81: return "SlaveChanged";
    case 82: return "MasterChangedBcst";
    case 83: return "IndieChanged";
    case 100: return "Pulse";
    case 101: return "Advisory";
    case 102: return "Message";
    case 128: return "Stats";
    case 129: return "ResetStats";
    case 130: return "GetParms";
    case 131: return "GetSecurity";
    case 132: return "ForeignMaster";
    case 140: return "SlaveSettings";
    case 150: return "SetSlew";
    case 151: return "GetSlew";
    case 160: return "GetDrift";
    case 180: return "LocateUpgrade";
    case 200: return "AuditDataRequest";
    case 201: return "AuditLocate";
    case 202: return "AuditTrigger";
    case 203: return "AuditRecording";
    case 204: return "AuditSync";
    case 210: return "Multiplex";
    case 219: return "AuditReport";
    case 220: return "GetHistory";
    case 222: return "GetSecrets";
  }
  // Any code without a case, for example 9 or 255, is named "Unknown".
  return "Unknown";
}
