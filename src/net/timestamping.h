// Packet timestamping: what the system supports (probe), switching it on per socket, and
// reading the receive stamp, destination address and interface out of each received message.
// Every stamp leaves here on the clock object: kernel stamps through FromKernelRealtime, reads
// of "now" through NowNs.
#pragma once
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "net/adapters.h"
#include "net/protocol.h"

// SO_TIMESTAMPING flag sets: hardware (RX_HARDWARE | RX_SOFTWARE | SOFTWARE | RAW_HARDWARE |
// OPT_CMSG) and software (RX_SOFTWARE | SOFTWARE | OPT_CMSG).
constexpr uint32_t kHardwareTimestampFlags = 1116;  // 0x45C
constexpr uint32_t kSoftwareTimestampFlags = 1048;  // 0x418

// Timestamping mode of one socket.
enum TimestampingMode : int {
  kTsNone = 0, kTsHardware = 1, kTsSoftware = 2, kTsNs = 3, kTsMicro = 4,
};

// Process-wide results of the probe.
struct TimestampSettings {
  std::atomic<uint32_t> hardwareTimestampFlags{0};
  std::atomic<uint32_t> softwareTimestampFlags{0};
  std::atomic<bool> hasTimestampNS{false};
  std::atomic<bool> hasTimestamp{false};
  // The hardware flag set was applied to a socket (the PTP servo picks its constants by it).
  std::atomic<bool> hardwareTimestampsInUse{false};
};
extern TimestampSettings timestampSettings;

// An adapter whose card stamps received packets and that is running and not loopback.
bool IsHardwareCapable(const AdapterRecord& rec);

// The probe. Returns 0, or the errno when no probe socket could be opened.
ResultCode GetTimestamping(const std::string& adapterName);
// Switches the best available stamping on for a socket; returns the TimestampingMode.
int EnableHardwareTS(int fd, const std::string& adapterName);

// Cast of a destination address: 3 multicast, 1 unicast, 0 unknown (no address).
uint8_t CastOfAddress(const sockaddr_storage& addr);

// What RecvMsgTS learned about a received message.
struct RecvInfo {
  sockaddr_storage from{};
  socklen_t fromLen = 0;
  sockaddr_storage local{};  // destination address (family 0 when no packet info came)
  int ifIndex = -1;
  // In: provisional receive time on the clock object, or 0 to read the clock right after the
  // receive when no kernel stamp comes. Out: the best receive time.
  int64_t rxTimeNs = 0;
  bool rxHardware = false;   // the stamp came from the network card
  bool rxKernel = false;     // the stamp came from the kernel (software or hardware)
  uint8_t cast = 0;
  int msgFlags = 0;          // recvmsg's msg_flags (MSG_TRUNC ...)
};

// recvmsg with stamps; returns the recvmsg result (< 0 returned as is, with errno).
ssize_t RecvMsgTS(int fd, void* buffer, size_t capacity, int flags, RecvInfo* info);
// What RecvMsgTS does with a received message (sender length, flags, control messages): for a
// message of a recvmmsg batch. info->from must already hold the sender and info->rxTimeNs the
// provisional time. askKernel: without a stamp in the control messages, ask the socket for the
// last one (SIOCGSTAMP), which is only right for a message received on its own.
void ReadReceiveControl(int fd, msghdr& msg, RecvInfo* info, bool askKernel);

// Transmit stamps for client sockets: asks the kernel for software send stamps on a socket
// that already has SO_TIMESTAMPING, and reads one back from the error queue. Reading returns
// the send time on the clock object, or 0 when none is queued.
bool EnableTxSoftwareTS(int fd, int mode);
int64_t ReadTxTimestamp(int fd);

// The names of the capabilities an adapter reports, in display order: SO_TIMESTAMPING flags
// (SOF_TIMESTAMPING_...), the HWTSTAMP_TX_ON transmit type, then the receive filters
// (HWTSTAMP_FILTER_...). Empty when it reports none of them.
std::vector<const char*> TimestampingCapabilityNames(const TimestampingInfo& info);

// Text of a mode for logs and the probe ("hardware", "software", ...).
const char* TimestampingModeName(int mode);
