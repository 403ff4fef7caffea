/*
 * Probes once which packet stamping the kernel and adapters offer, and stores the answer in the
 * shared timestampSettings. Per socket it then switches on the best mode left, falling from
 * hardware to software SO_TIMESTAMPING, then SO_TIMESTAMPNS, then SO_TIMESTAMP. On receive,
 * ReadReceiveControl walks a message's control data for the sender length, destination address,
 * interface and the most precise stamp, and maps kernel realtime stamps onto the clock object;
 * RecvMsgTS wraps one recvmsg around it. GetTimestamping must run before EnableHardwareTS, whose
 * choices read only the probe's results, and the adapter list is read under adapterListMutex.
 */
#include "net/timestamping.h"

#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/clock.h"
#include "config/parms.h"
#include "logging/log.h"
#include "net/sim_phc.h"

TimestampSettings timestampSettings;

namespace {

int64_t TimespecNs(const timespec& ts) { return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec; }
int64_t TimevalNs(const timeval& tv) {
  return int64_t(tv.tv_sec) * 1000000000 + int64_t(tv.tv_usec) * 1000;
}

// Probe: can this option be set on a fresh UDP socket? -1 when no socket could be opened.
int TryOption(int option, int value) {
  // A throwaway UDP socket is enough to learn whether the kernel accepts the option; it is closed
  // straight after the setsockopt.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return -1;
  int ok = setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0 ? 1 : 0;
  close(fd);
  return ok;
}

// SIOCSHWTSTAMP on one adapter: receive all, transmit off. 0 or errno.
int EnableOnAdapter(int fd, const std::string& name) {
  // A simulated card counts as switched on without any ioctl, so EnableHardwareTS treats it like a
  // real card that accepted the request.
  if (IsSimPhcAdapter(name)) return 0;  // the simulated card needs no switching on
  struct hwtstamp_config cfg {};
  cfg.flags = 0;
  cfg.tx_type = HWTSTAMP_TX_OFF;
  // The card stamps every received packet while its own transmit stamping stays off; send stamps
  // are asked for separately, as software stamps, by EnableTxSoftwareTS.
  cfg.rx_filter = HWTSTAMP_FILTER_ALL;
  struct ifreq ifr {};
  // At most IFNAMSIZ - 1 characters are copied into a zeroed request, so the name always stays
  // terminated.
  strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_data = reinterpret_cast<char*>(&cfg);
  if (ioctl(fd, SIOCSHWTSTAMP, &ifr) == 0) return 0;
  return errno;
}

}  // namespace

bool IsHardwareCapable(const AdapterRecord& rec) {
  const TimestampingInfo& t = rec.timestampingInfo;
  return (t.so_timestamping & SOF_TIMESTAMPING_RX_HARDWARE) && (t.tx_types & 1) &&
         (t.rx_filters & 1) && (rec.flags & IFF_RUNNING) && !(rec.flags & IFF_LOOPBACK);
}

const char* TimestampingModeName(int mode) {
  switch (mode) {
    case kTsHardware: return "hardware";
    case kTsSoftware: return "software";
    case kTsNs: return "SO_TIMESTAMPNS";
    case kTsMicro: return "SO_TIMESTAMP";
    default: return "none";
  }
}

ResultCode GetTimestamping(const std::string& adapterName) {
  // Reset first, so a probe that finds no capable adapter, or names an adapter missing from the
  // list, leaves hardware off rather than keeping an earlier result.
  timestampSettings.hardwareTimestampFlags = 0;
  {
    std::lock_guard<std::mutex> lk(adapterListMutex);
    if (!adapterName.empty()) {
      // An adapter name that is not in the list logs nothing and leaves hardware off.
      if (const AdapterRecord* rec = FindAdapter(adapterList, adapterName)) {
        bool capable = IsHardwareCapable(*rec);
        if (capable) timestampSettings.hardwareTimestampFlags = kHardwareTimestampFlags;
        QVLOG(6, 0, "Chosen adapter %s %s hardware timestamping", rec->name.c_str(),
              capable ? "supports" : "does not support");
      }
    } else {
      for (const AdapterRecord& rec : adapterList) {
        bool capable = IsHardwareCapable(rec);
        // Any one capable adapter turns the hardware flags on for the whole process; the other
        // adapters are only logged.
        if (capable) timestampSettings.hardwareTimestampFlags = kHardwareTimestampFlags;
        QVLOG(6, 0, "Adapter %s %s hardware timestamping", rec.name.c_str(),
              capable ? "supports" : "does not support");
      }
    }
  }
  int ok = TryOption(SO_TIMESTAMPING, int(kSoftwareTimestampFlags));
  // Returning here keeps the hardware result already stored, while the software fields keep
  // whatever values they held before this probe.
  if (ok < 0) return errno;
  timestampSettings.softwareTimestampFlags = ok ? kSoftwareTimestampFlags : 0;
  QVLOG(6, 0, "Software SO_TIMESTAMPING %savailable", ok ? "" : "not ");
  ok = TryOption(SO_TIMESTAMPNS, 1);
  if (ok < 0) return errno;
  timestampSettings.hasTimestampNS = ok == 1;
  QVLOG(6, 0, "Software SO_TIMESTAMPNS %savailable", ok ? "" : "not ");
  ok = TryOption(SO_TIMESTAMP, 1);
  if (ok < 0) return errno;
  timestampSettings.hasTimestamp = ok == 1;
  QVLOG(6, 0, "Software SO_TIMESTAMP %s available", ok ? "" : "not ");
  // The configuration switch is applied only after probing, so SO_TIMESTAMPNS and SO_TIMESTAMP
  // stay available, and EnableHardwareTS falls through to them.
  if (!parms.useTimestamping) {
    timestampSettings.hardwareTimestampFlags = 0;
    timestampSettings.softwareTimestampFlags = 0;
    QVLOG(3, 0, "SO_TIMESTAMPING:  Disabled by configuration file");
  }
  return 0;
}

int EnableHardwareTS(int fd, const std::string& adapterName) {
  if (timestampSettings.hardwareTimestampFlags != 0) {
    std::vector<std::string> targets;
    int incapable = 0;
    {
      std::lock_guard<std::mutex> lk(adapterListMutex);
      // A named adapter is tried even when it is missing from the list or not capable; the ioctl
      // decides.
      if (!adapterName.empty()) {
        const AdapterRecord* rec = FindAdapter(adapterList, adapterName);
        targets.push_back(rec ? rec->name : adapterName);
      } else {
        for (const AdapterRecord& rec : adapterList) {
          // Adapters that are down, and loopback adapters, are skipped and do not count against
          // the hardware decision.
          if (!(rec.flags & IFF_UP) || (rec.flags & IFF_LOOPBACK)) continue;
          if (IsHardwareCapable(rec))
            targets.push_back(rec.name);
          else if (rec.timestampingInfo.cmd != 0)
            ++incapable;  // answered the capability query and cannot stamp
        }
      }
    }
    int enabled = 0, failures = 0;
    for (const std::string& name : targets) {
      int err = EnableOnAdapter(fd, name);
      if (err == 0) {
        ++enabled;
      } else {
        ++failures;
        QVLOG(4, err, "Could not enable hardware timestamping on %s: %s", name.c_str(),
              strerror(err));
      }
    }
    // With no adapter named, hardware needs at least one card switched on, no failed ioctl, and no
    // adapter that answered the query but cannot stamp. Example: two capable cards where one ioctl
    // fails give enabled 1 and failures 1, so the socket falls back to software. With a name, only
    // that card's ioctl has to succeed.
    bool hardwareOn = adapterName.empty() ? (enabled > 0 && failures == 0 && incapable == 0)
                                          : failures == 0;
    int flags = int(kHardwareTimestampFlags);
    // Only a card that really stamps counts as hardware in use: the servo tunes its filter by
    // it, and software stamps under hardware constants would be filtered far too tightly.
    if (hardwareOn && setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0) {
      // Nothing in this file clears this flag again, so one hardware socket marks the whole
      // process as using hardware stamps.
      timestampSettings.hardwareTimestampsInUse = true;
      return kTsHardware;
    }
  }
  // Reached when hardware was not probed, not chosen, or its setsockopt failed.
  if (timestampSettings.softwareTimestampFlags != 0) {
    int flags = int(kSoftwareTimestampFlags);
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0)
      return kTsSoftware;
  }
  int one = 1;
  if (timestampSettings.hasTimestampNS &&
      setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) == 0)
    return kTsNs;
  if (timestampSettings.hasTimestamp &&
      setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &one, sizeof one) == 0)
    return kTsMicro;
  return kTsNone;
}

uint8_t CastOfAddress(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in&>(addr).sin_addr.s_addr);
    return (a >> 28) == 0xE ? kCastMulticast : kCastUnicast;
  }
  if (addr.ss_family == AF_INET6) {
    // Every IPv6 multicast address begins with the byte 0xFF.
    return reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr.s6_addr[0] == 0xFF
               ? kCastMulticast
               : kCastUnicast;
  }
  // Any other family gives 0, including the zero family of a RecvInfo whose packet info never
  // came.
  return 0;
}

ssize_t RecvMsgTS(int fd, void* buffer, size_t capacity, int flags, RecvInfo* info) {
  // The provisional time is the only input field; everything else is reset, so nothing from an
  // earlier message carries over.
  int64_t provisional = info->rxTimeNs;
  *info = RecvInfo{};
  info->rxTimeNs = provisional;
  struct iovec iov {buffer, capacity};
  // If the control data does not fit, the kernel truncates it and sets MSG_CTRUNC, which the
  // caller sees in msgFlags.
  alignas(struct cmsghdr) uint8_t control[512];
  struct msghdr msg {};
  msg.msg_name = &info->from;
  msg.msg_namelen = sizeof info->from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd, &msg, flags);
  // A zero-length datagram is still a datagram with stamps and packet info.
  if (n < 0) return n;
  // askKernel is true because this is a single-message receive, where the socket's last stamp
  // belongs to this message.
  ReadReceiveControl(fd, msg, info, true);
  return n;
}

void ReadReceiveControl(int fd, msghdr& msg, RecvInfo* info, bool askKernel) {
  // For a message of a recvmmsg batch, msg_namelen is the length the kernel wrote for that
  // message's own sender.
  info->fromLen = msg.msg_namelen;
  info->msgFlags = msg.msg_flags;

  int64_t kernelNs = 0;
  bool hardware = false;
  const struct timespec* stamping = nullptr;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMP) {
      timeval tv;
      memcpy(&tv, CMSG_DATA(c), sizeof tv);
      // A zero stamp is treated as no stamp, so the ioctl fallback or the clock read below can
      // still supply a time.
      if (tv.tv_sec || tv.tv_usec) kernelNs = TimevalNs(tv);
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
      timespec ts;
      memcpy(&ts, CMSG_DATA(c), sizeof ts);
      if (ts.tv_sec || ts.tv_nsec) kernelNs = TimespecNs(ts);
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPING &&
               c->cmsg_len >= CMSG_LEN(3 * sizeof(timespec))) {
      // Only remembered here. When any of its three stamps is non-zero, it overrides an
      // SO_TIMESTAMP or SO_TIMESTAMPNS value found in this loop, whatever order the messages come
      // in.
      stamping = reinterpret_cast<const timespec*>(CMSG_DATA(c));
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      memcpy(&pi, CMSG_DATA(c), sizeof pi);
      info->ifIndex = int(pi.ipi6_ifindex);
      auto& sin6 = reinterpret_cast<sockaddr_in6&>(info->local);
      sin6.sin6_family = AF_INET6;
      sin6.sin6_addr = pi.ipi6_addr;
      // The cast comes from the destination address, so a packet sent to a multicast group is
      // marked multicast.
      info->cast = CastOfAddress(info->local);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      memcpy(&pi, CMSG_DATA(c), sizeof pi);
      info->ifIndex = pi.ipi_ifindex;
      auto& sin = reinterpret_cast<sockaddr_in&>(info->local);
      sin.sin_family = AF_INET;
      sin.sin_addr = pi.ipi_addr;  // the header's destination field
      info->cast = CastOfAddress(info->local);
    }
  }
  if (stamping) {
    // [0] software, [1] legacy transformed hardware, [2] raw hardware: the card's own stamp
    // comes first when there is one.
    timespec ts[3];
    memcpy(ts, stamping, sizeof ts);
    int64_t phcNs = 0;
    // This is the path for the simulated card: there is no raw hardware stamp but there is a
    // software one, so the software stamp is mapped onto the clock object and offered to the
    // simulator. The simulator reads info->ifIndex, which is still -1 unless packet info was
    // parsed in the loop above.
    if (SimPhcActive() && ts[2].tv_sec == 0 && ts[2].tv_nsec == 0 && (ts[0].tv_sec || ts[0].tv_nsec) &&
        SimPhcReceiveStamp(fd, info->ifIndex, TheClock().FromKernelRealtime(TimespecNs(ts[0])),
                           &phcNs)) {
      // Already on the clock object's line: no kernel mapping below.
      info->rxTimeNs = phcNs;
      info->rxKernel = true;
      info->rxHardware = true;
      return;
    }
    // Raw hardware wins over the transformed hardware stamp, which wins over software. Example: a
    // card stamp in [2] and a software stamp in [0] give [2]'s time with rxHardware true.
    if (ts[2].tv_sec || ts[2].tv_nsec) {
      kernelNs = TimespecNs(ts[2]);
      hardware = true;
    } else if (ts[1].tv_sec || ts[1].tv_nsec) {
      kernelNs = TimespecNs(ts[1]);
      hardware = true;
    } else if (ts[0].tv_sec || ts[0].tv_nsec) {
      kernelNs = TimespecNs(ts[0]);
    }
  }
  // Skipped for batch messages: the ioctl reports the socket's most recent stamp, which belongs to
  // the last message received, not necessarily this one.
  if (kernelNs == 0 && askKernel) {
    if (timestampSettings.hasTimestampNS) {
      timespec ts{};
      if (ioctl(fd, SIOCGSTAMPNS, &ts) == 0 && (ts.tv_sec || ts.tv_nsec)) kernelNs = TimespecNs(ts);
    } else if (timestampSettings.hasTimestamp) {
      timeval tv{};
      if (ioctl(fd, SIOCGSTAMP, &tv) == 0 && (tv.tv_sec || tv.tv_usec)) kernelNs = TimevalNs(tv);
    }
  }
  if (kernelNs != 0) {
    // Kernel stamps are on the realtime clock and are mapped onto the clock object; any
    // provisional time passed in is overwritten.
    info->rxTimeNs = TheClock().FromKernelRealtime(kernelNs);
    info->rxKernel = true;
    info->rxHardware = hardware;
  } else if (info->rxTimeNs == 0) {
    // No stamp and no provisional time: the read after the receive is closer to the arrival
    // than any read before a blocking call.
    info->rxTimeNs = NowNs();
  }
}

bool EnableTxSoftwareTS(int fd, int mode) {
  // Only modes that already use SO_TIMESTAMPING qualify, because this call replaces the whole flag
  // set; the set is rebuilt from the mode so receive stamping stays on.
  if (mode != kTsSoftware && mode != kTsHardware) return false;
  int flags = int((mode == kTsHardware ? kHardwareTimestampFlags : kSoftwareTimestampFlags) |
                  SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY);
  return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0;
}

int64_t ReadTxTimestamp(int fd) {
  int64_t last = 0;
  // Drain the error queue; the newest send stamp wins.
  for (int i = 0; i < 16; ++i) {
    uint8_t data[64];
    struct iovec iov {data, sizeof data};
    alignas(struct cmsghdr) uint8_t control[512];
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    int64_t stamp = 0;
    bool isTxStamp = false;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPING &&
          c->cmsg_len >= CMSG_LEN(3 * sizeof(timespec))) {
        timespec ts[3];
        memcpy(ts, CMSG_DATA(c), sizeof ts);
        if (ts[0].tv_sec || ts[0].tv_nsec) stamp = TimespecNs(ts[0]);
      } else if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                 (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
        sock_extended_err ee;
        memcpy(&ee, CMSG_DATA(c), sizeof ee);
        // A timestamp report carries ENOMSG with the timestamping origin; any other queued error
        // is drained without giving a stamp.
        isTxStamp = ee.ee_errno == ENOMSG && ee.ee_origin == SO_EE_ORIGIN_TIMESTAMPING;
      }
    }
    // The stamp and the error record must come from the same queued message, and later messages
    // overwrite earlier ones, so the newest send stamp wins.
    if (isTxStamp && stamp != 0) last = stamp;
  }
  // 0 is returned without mapping, so the caller can tell that no stamp was queued.
  return last ? TheClock().FromKernelRealtime(last) : 0;
}

std::vector<const char*> TimestampingCapabilityNames(const TimestampingInfo& info) {
  struct Name {
    uint32_t bit;
    const char* text;
  };
#define QV_FLAG(x) {uint32_t(x), #x}
// Transmit types and receive filters are reported as masks with one bit per enum value, hence 1
// shifted by the value; the SOF_ flags are masks already.
#define QV_INDEX(x) {1u << (x), #x}
  static constexpr Name kFlags[] = {
      QV_FLAG(SOF_TIMESTAMPING_TX_HARDWARE), QV_FLAG(SOF_TIMESTAMPING_TX_SOFTWARE),
      QV_FLAG(SOF_TIMESTAMPING_RX_HARDWARE), QV_FLAG(SOF_TIMESTAMPING_RX_SOFTWARE),
      QV_FLAG(SOF_TIMESTAMPING_SOFTWARE), QV_FLAG(SOF_TIMESTAMPING_SYS_HARDWARE),
      QV_FLAG(SOF_TIMESTAMPING_RAW_HARDWARE), QV_FLAG(SOF_TIMESTAMPING_OPT_PKTINFO),
      QV_FLAG(SOF_TIMESTAMPING_OPT_TX_SWHW), QV_FLAG(SOF_TIMESTAMPING_OPT_CMSG),
  };
  static constexpr Name kTxTypes[] = {QV_INDEX(HWTSTAMP_TX_ON)};
  static constexpr Name kRxFilters[] = {
      QV_INDEX(HWTSTAMP_FILTER_ALL), QV_INDEX(HWTSTAMP_FILTER_SOME),
      QV_INDEX(HWTSTAMP_FILTER_PTP_V1_L4_EVENT), QV_INDEX(HWTSTAMP_FILTER_PTP_V1_L4_SYNC),
      QV_INDEX(HWTSTAMP_FILTER_PTP_V1_L4_DELAY_REQ), QV_INDEX(HWTSTAMP_FILTER_PTP_V2_L4_EVENT),
      QV_INDEX(HWTSTAMP_FILTER_PTP_V2_L4_SYNC), QV_INDEX(HWTSTAMP_FILTER_PTP_V2_L4_DELAY_REQ),
      QV_INDEX(HWTSTAMP_FILTER_PTP_V2_L2_EVENT), QV_INDEX(HWTSTAMP_FILTER_PTP_V2_L2_SYNC),
      QV_INDEX(HWTSTAMP_FILTER_PTP_V2_L2_DELAY_REQ), QV_INDEX(HWTSTAMP_FILTER_PTP_V2_EVENT),
      QV_INDEX(HWTSTAMP_FILTER_PTP_V2_SYNC), QV_INDEX(HWTSTAMP_FILTER_PTP_V2_DELAY_REQ),
  };
#undef QV_FLAG
#undef QV_INDEX
  std::vector<const char*> names;
  // Output follows the order of these tables, not bit order: flags first, then transmit types,
  // then receive filters.
  for (const Name& n : kFlags)
    if (info.so_timestamping & n.bit) names.push_back(n.text);
  for (const Name& n : kTxTypes)
    if (info.tx_types & n.bit) names.push_back(n.text);
  for (const Name& n : kRxFilters)
    if (info.rx_filters & n.bit) names.push_back(n.text);
  return names;
}
