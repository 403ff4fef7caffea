/*
 * Encodes and decodes the PTP status block and the observed-node table in their fixed
 * little-endian layouts, and holds the process-wide pointer to the status source the server
 * queries. One templated Walker, in encode or decode form, drives a single field list per record,
 * so every offset is written once for both directions. Encoders zero the whole output first, write
 * the size and version header, then walk a copy of the input. Decoders check that header before
 * they overwrite the output. Until an engine installs its own source, an idle source answers every
 * call as not supported.
 */
#include "ptp/status_layout.h"

#include <atomic>
#include <cstring>
#include <type_traits>

namespace {
// One walk over the fields serves both directions, so each offset appears exactly once.
template <bool kEncode>
struct Walker {
  uint8_t* buf;
  template <typename T>
  void F(size_t off, T& v) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    if constexpr (kEncode) {
      U u = U(v);
      // Going through the unsigned type keeps the two's-complement bytes; an int16_t of -1 is
      // written as FF FF.
      for (size_t i = 0; i < sizeof(T); ++i) buf[off + i] = uint8_t(uint64_t(u) >> (8 * i));
    } else {
      uint64_t u = 0;
      for (size_t i = 0; i < sizeof(T); ++i) u |= uint64_t(buf[off + i]) << (8 * i);
      // Casting back through U then T restores the sign, so bytes FF FF read into an int16_t give
      // -1.
      v = T(U(u));
    }
  }
  void Bytes(size_t off, void* p, size_t n) {
    if constexpr (kEncode) std::memcpy(buf + off, p, n);
    else std::memcpy(p, buf + off, n);
  }
};

template <bool E>
void WalkStatus(Walker<E>& w, PtpStatusSnapshot& s) {
  // Bytes 0-7 hold the size and version that the Encode and Decode functions handle, so the fields
  // start at 8. Gaps between fields stay zero because the encoder clears the block.
  w.F(8, s.flags);
  w.F(9, s.running);
  w.F(10, s.enabled);
  w.F(11, s.portState);
  w.F(12, s.profile);
  w.F(13, s.transportProfile);
  w.F(14, s.transport);
  w.F(15, s.unicast);
  w.F(16, s.dynamicDomain);
  w.F(17, s.defaultDomain);
  w.F(18, s.domainNumber);
  w.F(19, s.parentAuthenticated);
  w.Bytes(20, s.clockIdentity, 8);
  w.F(28, s.portNumber);
  w.Bytes(30, s.parentIdentity, 8);
  w.F(38, s.parentPort);
  w.Bytes(40, s.parentAddress, 28);
  w.F(68, s.offsetFromMasterNs);
  w.F(76, s.meanPathDelayNs);
  w.F(84, s.announceReceiptTimeout);
  w.F(85, s.statusReason);
  w.F(86, s.lostMasterReason);
  w.F(87, s.engineMode);
  w.F(88, s.utcOffset);
  w.F(90, s.servoValid);
  w.F(91, s.servoState);
  w.F(92, s.units100ns);
  w.F(93, s.smoothing);
  w.F(94, s.portDsStatus);
  w.F(96, s.syncTimeout);
  w.F(100, s.announceTimeout);
  w.F(104, s.delayReqInterval);
  w.F(108, s.lostMasterTime);
  w.F(116, s.nowNs);
  for (int i = 0; i < kPtpMessageKinds; ++i) {
    // Each counter record is 8+8+4+8+8+4 = 40 bytes, so the ten records span 124-523 and the
    // totals start at 524.
    const size_t b = 124 + size_t(i) * 40;
    PtpMessageCount& c = s.counts[i];
    w.F(b, c.bytesIn);
    w.F(b + 8, c.lastInNs);
    w.F(b + 16, c.packetsIn);
    w.F(b + 20, c.bytesOut);
    w.F(b + 28, c.lastOutNs);
    w.F(b + 36, c.packetsOut);
  }
  w.F(524, s.totalBytesIn);
  w.F(532, s.totalBytesOut);
  w.F(540, s.lastInNs);
  w.F(548, s.lastOutNs);
  w.F(556, s.totalPacketsIn);
  w.F(560, s.totalPacketsOut);
  w.F(564, s.accepted);
  w.F(568, s.rejected);
  // 572-695 reserved.
}

template <bool E>
void WalkNode(Walker<E>& w, PtpObservedNode& n) {
  w.Bytes(0, n.identity, 8);
  w.F(8, n.port);
  w.F(10, n.status);
  w.F(11, n.current);
  w.Bytes(12, n.address, 28);
  w.F(40, n.versionMajor);
  w.F(41, n.versionMinor);
  w.F(42, n.sdoId);
  w.F(44, n.ifIndex);
  w.F(46, n.authPresent);
  w.F(47, n.domain);
  w.Bytes(48, n.adapter, 16);
  for (int i = 0; i < 6; ++i) {
    // Each authentication line takes 6 bytes: status, spp, then a 4-byte keyId. Six lines fill
    // 64-99.
    w.F(64 + size_t(i) * 6, n.auth[i].status);
    w.F(65 + size_t(i) * 6, n.auth[i].spp);
    w.F(66 + size_t(i) * 6, n.auth[i].keyId);
  }
  w.F(100, n.clockClass);
  w.F(101, n.clockAccuracy);
  w.F(102, n.timeSource);
  w.F(103, n.timeTraceable);
  w.F(104, n.offsetScaledLogVariance);
  w.F(106, n.freqTraceable);
  w.F(107, n.priority1);
  w.F(108, n.priority2);
  w.F(109, n.ptpTimescale);
  w.F(110, n.stepsRemoved);
  w.F(112, n.utcOffset);
  w.F(114, n.utcOffsetValid);
  w.F(115, n.leap);
  w.Bytes(116, n.grandmaster, 8);
  w.F(124, n.announceInterval);
  w.F(125, n.syncInterval);
  w.F(126, n.lastAnnounceSeq);
  w.F(128, n.firstAnnounce);
  w.F(136, n.lastAnnounce);
  w.F(144, n.totalAnnounces);
  w.F(148, n.twoStep);
  w.F(149, n.syncTimestampValid);
  w.F(150, n.lastSyncSeq);
  w.F(152, n.syncTimestampNs);
  w.F(160, n.lastSyncTime);
  w.F(168, n.syncPackets);
  w.F(172, n.followUps);
  w.F(176, n.followUpsMissing);
  // 180-191 reserved.
}

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
}  // namespace

void EncodePtpStatusBlock(const PtpStatusSnapshot& s, uint8_t out[kPtpStatusBlockSize]) {
  std::memset(out, 0, kPtpStatusBlockSize);
  PutU32(out, kPtpStatusBlockSize);
  PutU32(out + 4, kPtpStatusBlockVersion);
  // Walker::F takes a non-const reference for both directions, so the encoder walks a copy rather
  // than the caller's snapshot.
  PtpStatusSnapshot copy = s;
  Walker<true> w{out};
  WalkStatus(w, copy);
}

ResultCode DecodePtpStatusBlock(const uint8_t* data, size_t length, PtpStatusSnapshot* s) {
  // The size word at offset 0 must equal the block size, so a block with another layout is refused
  // even when the buffer is long enough.
  if (length < kPtpStatusBlockSize || GetU32(data) != kPtpStatusBlockSize) return rc::kNotSupported;
  if (GetU32(data + 4) != kPtpStatusBlockVersion) return rc::kVersionInvalid;
  *s = PtpStatusSnapshot{};
  Walker<false> w{const_cast<uint8_t*>(data)};
  WalkStatus(w, *s);
  return rc::kOk;
}

void EncodePtpObservedTable(const PtpObservedTable& t, uint8_t out[kPtpObservedTableSize]) {
  std::memset(out, 0, kPtpObservedTableSize);
  PutU32(out, kPtpObservedTableSize);
  PutU32(out + 4, t.version);
  // At most 16 entries are written. Entry slots beyond count stay zero from the memset, and the
  // total size is 16 + 16 * 192 = 3088.
  const uint32_t count = t.count > kPtpObservedEntries ? kPtpObservedEntries : t.count;
  PutU32(out + 8, count);
  // Only the low 32 bits of nowSeconds fit the 4-byte header slot.
  PutU32(out + 12, uint32_t(t.nowSeconds));
  for (uint32_t i = 0; i < count; ++i) {
    PtpObservedNode copy = t.nodes[i];
    Walker<true> w{out + kPtpObservedHeaderSize + i * kPtpObservedEntrySize};
    WalkNode(w, copy);
  }
}

ResultCode DecodePtpObservedTable(const uint8_t* data, size_t length, PtpObservedTable* t) {
  if (length < kPtpObservedTableSize || GetU32(data) != kPtpObservedTableSize)
    return rc::kNotSupported;
  const uint32_t version = GetU32(data + 4);
  // Both table versions share this layout, and the version read is kept in the table for the
  // caller.
  if (version != kPtpObservedVersion && version != kPtpObservedVersionOld) return rc::kVersionInvalid;
  *t = PtpObservedTable{};
  t->version = version;
  t->count = GetU32(data + 8);
  // A count above 16 would index past nodes[], so it is refused before any entry is read.
  if (t->count > kPtpObservedEntries) return rc::kVersionInvalid;
  t->nowSeconds = GetU32(data + 12);
  for (uint32_t i = 0; i < t->count; ++i) {
    Walker<false> w{const_cast<uint8_t*>(data) + kPtpObservedHeaderSize + i * kPtpObservedEntrySize};
    WalkNode(w, t->nodes[i]);
    // The adapter name is copied raw from the buffer, so its last byte is forced to NUL to keep it
    // a terminated string.
    t->nodes[i].adapter[15] = 0;
  }
  return rc::kOk;
}

namespace {
// Stands in until an engine installs a source. Every request fails with kNotSupported, and the
// port state and value read 0.
class IdleStatusSource : public PtpStatusSource {
 public:
  ResultCode CopyStatusBlock(PtpStatusSnapshot*) override { return rc::kNotSupported; }
  ResultCode CopyObservedNodes(uint32_t, PtpObservedTable*) override { return rc::kNotSupported; }
  ResultCode ResetTimings(const std::string&) override { return rc::kNotSupported; }
  ResultCode ResetStatistics() override { return rc::kNotSupported; }
  uint8_t PortState() override { return 0; }
  uint32_t PtpValue() override { return 0; }
};
IdleStatusSource g_idle;
// Atomic so that installing a source on one thread and looking it up on another do not race on the
// pointer. The pointed-to source is not owned.
std::atomic<PtpStatusSource*> g_source{&g_idle};
}  // namespace

PtpStatusSource& ThePtpStatusSource() { return *g_source.load(); }
// A null source puts the idle one back, so ThePtpStatusSource never hands out a null reference.
void InstallPtpStatusSource(PtpStatusSource* source) { g_source.store(source ? source : &g_idle); }
