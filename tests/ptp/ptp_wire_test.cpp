// Decode/encode round trips with the field offsets, and the conversions taken from the wire.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "ptp/ptp_wire.h"

namespace {

PtpHeader SampleHeader(uint8_t type) {
  PtpHeader h;
  h.majorSdoId = 1;
  h.messageType = type;
  h.minorVersionPTP = 1;
  h.versionPTP = 2;
  h.messageLength = 0x1234;
  h.domainNumber = 200;
  h.minorSdoId = 0x56;
  h.flags0 = 0x06;
  h.flags1 = 0x3F;
  h.correctionField = -0x0102030405060708LL;
  const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  memcpy(h.sourcePortIdentity.clockIdentity, id, 8);
  h.sourcePortIdentity.portNumber = 0xBEEF;
  h.sequenceId = 0xFFFE;
  h.controlField = 5;
  h.logMessageInterval = -3;
  return h;
}

// Header encoding writes exactly 34 bytes; the expected bytes pin each field's offset and
// big-endian order.
TEST(PtpWire, HeaderRoundTripAndOffsets) {
  uint8_t b[64] = {};
  PtpHeader h = SampleHeader(kMsgAnnounce);
  EXPECT_EQ(EncodeHeader(h, b), 34u);
  // Byte 0 packs majorSdoId in the high nibble with the message type below it, giving 0x1B here;
  // byte 1 packs minor version 1 over version 2. Bytes 8 to 15 are the two's complement of the
  // negative correction, and the last byte is -3 as 0xFD.
  const uint8_t expected[34] = {0x1B, 0x12, 0x12, 0x34, 200, 0x56, 0x06, 0x3F,
                                0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8, 0xF8,
                                0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0xBE, 0xEF, 0xFF, 0xFE, 5, 0xFD};
  EXPECT_EQ(memcmp(b, expected, 34), 0);
  PtpHeader d;
  DecodeHeader(b, &d);
  EXPECT_EQ(d, h);
  // SdoId joins majorSdoId as the high byte with minorSdoId: 1 and 0x56 give 0x156.
  EXPECT_EQ(d.SdoId(), 0x156);
  // flags0 0x06 has bits 0x02 and 0x04 set and 0x01 clear, which these three checks read as
  // two-step, unicast and not alternate.
  EXPECT_TRUE(d.TwoStep());
  EXPECT_TRUE(d.Unicast());
  EXPECT_FALSE(d.Alternate());
}

TEST(PtpWire, BodiesRoundTrip) {
  uint8_t b[128] = {};
  // The 48-bit seconds take bytes 34 to 39 and the nanoseconds bytes 40 to 43; 999999999 is
  // 0x3B9AC9FF, so byte 40 is 0x3B.
  PtpTimestampBody t{PtpTimestamp{0xABCDEF012345ULL, 999999999}};
  EXPECT_EQ(EncodeTimestampBody(t, b), 44u);
  EXPECT_EQ(b[34], 0xAB);  // 48-bit seconds at 34
  EXPECT_EQ(b[39], 0x45);
  EXPECT_EQ(b[40], 0x3B);  // nanoseconds at 40
  PtpTimestampBody td;
  DecodeTimestampBody(b, &td);
  EXPECT_EQ(td, t);

  PtpResponseBody r;
  r.timestamp = PtpTimestamp{12, 34};
  const uint8_t id[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  memcpy(r.requestingPortIdentity.clockIdentity, id, 8);
  r.requestingPortIdentity.portNumber = 0x0102;
  // The requesting port identity follows the timestamp: clock identity at 44 to 51, port number at
  // 52 and 53.
  EXPECT_EQ(EncodeResponseBody(r, b), 54u);
  EXPECT_EQ(b[44], 9);
  EXPECT_EQ(b[52], 0x01);
  EXPECT_EQ(b[53], 0x02);
  PtpResponseBody rd;
  DecodeResponseBody(b, &rd);
  EXPECT_EQ(rd, r);

  PtpAnnounceBody a;
  a.originTimestamp = PtpTimestamp{77, 88};
  a.currentUtcOffset = -37;
  a.grandmasterPriority1 = 10;
  a.clockClass = 6;
  a.clockAccuracy = 0x21;
  a.offsetScaledLogVariance = 0x4E5D;
  a.grandmasterPriority2 = 20;
  memcpy(a.grandmasterIdentity, id, 8);
  a.stepsRemoved = 0x0203;
  a.timeSource = 0x20;
  memset(b, 0, sizeof b);
  // currentUtcOffset -37 is 0xFFDB at 44 and 45; byte 46 stays zero. The grandmaster identity runs
  // from 53 to 60, then stepsRemoved and timeSource end the 64 bytes.
  EXPECT_EQ(EncodeAnnounceBody(a, b), 64u);
  EXPECT_EQ(b[44], 0xFF);
  EXPECT_EQ(b[45], 0xDB);
  EXPECT_EQ(b[47], 10);
  EXPECT_EQ(b[48], 6);
  EXPECT_EQ(b[49], 0x21);
  EXPECT_EQ(b[50], 0x4E);
  EXPECT_EQ(b[52], 20);
  EXPECT_EQ(b[53], 9);
  EXPECT_EQ(b[61], 0x02);
  EXPECT_EQ(b[62], 0x03);
  EXPECT_EQ(b[63], 0x20);
  PtpAnnounceBody ad;
  DecodeAnnounceBody(b, &ad);
  EXPECT_EQ(ad, a);
}

TEST(PtpWire, ManagementRoundTripAndHostileLengths) {
  uint8_t b[1024] = {};
  uint8_t data[28] = {};
  for (int i = 0; i < 28; ++i) data[i] = uint8_t(i + 1);
  PtpManagementBody m;
  m.targetPortIdentity.portNumber = 0xFFFF;
  m.startingBoundaryHops = 8;
  m.boundaryHops = 7;
  m.actionField = 2;
  m.tlvType = 1;
  m.managementId = 0x2004;
  m.data = data;
  m.dataLength = 26;
  // The data starts at 54, so 26 bytes end at 80. The length field written at 50 counts the 2-byte
  // managementId plus the data, which gives 28.
  EXPECT_EQ(EncodeManagementBody(m, b), 80u);
  EXPECT_EQ(b[46], 2);
  EXPECT_EQ(b[50] << 8 | b[51], 28);
  PtpManagementBody d;
  DecodeManagementBody(b, 80, &d);
  EXPECT_EQ(d.managementId, 0x2004);
  EXPECT_EQ(d.lengthField, 28);
  EXPECT_EQ(d.dataLength, 26);
  EXPECT_EQ(memcmp(d.data, data, 26), 0);
  EXPECT_EQ(d.boundaryHops, 7);

  struct Case { uint16_t lengthField; size_t received; uint16_t dataLength; uint16_t id; };
  // Each row gives a length field, the bytes received, and the data length and managementId that
  // decoding must yield. With 70 bytes received, only 16 data bytes follow offset 54.
  const Case cases[] = {
      {0, 54, 0, 0},          // no managementId at all
      {1, 54, 0, 0},          // would wrap "length - 2"
      {2, 54, 0, 0x2004},     // id only
      {60, 70, 16, 0x2004},   // claims more than arrived: data stops at what came
      {2000, 1024, 963 - 2, 0x2004},  // capped at 963 (and inside the 1024 bytes)
  };
  for (const Case& c : cases) {
    // Only the length field is rewritten, so the managementId 0x2004 from the earlier encode stays
    // at 52.
    b[50] = uint8_t(c.lengthField >> 8);
    b[51] = uint8_t(c.lengthField);
    DecodeManagementBody(b, c.received, &d);
    EXPECT_EQ(d.dataLength, c.dataLength) << c.lengthField;
    EXPECT_EQ(d.managementId, c.id) << c.lengthField;
    if (d.dataLength) {
      // Whatever the length field claims, the decoded data must end within the bytes received.
      EXPECT_LE(size_t(d.data - b) + d.dataLength, c.received);
    }
  }
}

TEST(PtpWire, PortDataSetNeedsTheWholeSet) {
  PtpPortDataSet ds;
  ds.portIdentity.portNumber = 1;
  ds.portState = 6;
  ds.logMinDelayReqInterval = -2;
  ds.peerMeanPathDelay = 123456;
  ds.logAnnounceInterval = 1;
  ds.announceReceiptTimeout = 3;
  ds.logSyncInterval = -2;
  ds.delayMechanism = 2;
  ds.logMinPdelayReqInterval = -3;
  ds.versionNumber = 2;
  uint8_t b[32];
  // Encoding writes 28 bytes, yet decoding accepts 26 and refuses 25.
  EXPECT_EQ(EncodePortDataSet(ds, b), 28u);
  PtpPortDataSet d;
  EXPECT_FALSE(DecodePortDataSet(b, 25, &d));
  ASSERT_TRUE(DecodePortDataSet(b, 26, &d));
  EXPECT_EQ(d.logMinDelayReqInterval, -2);
  EXPECT_EQ(d.peerMeanPathDelay, 123456);
  EXPECT_EQ(d.announceReceiptTimeout, 3);
  EXPECT_EQ(d.delayMechanism, 2);
  EXPECT_EQ(d.logMinPdelayReqInterval, -3);
}

TEST(PtpWire, IntervalsFromTheWireAreClamped) {
  struct Case { int8_t wire; int8_t clamped; uint32_t ms; };
  // Wire values are clamped to -12..12, except 127, which is kept and gives 1000 ms. The
  // milliseconds are 1000 × 2^n cut to an integer, so -3 gives 125 and -12 gives 0.
  const Case cases[] = {{0, 0, 1000},     {1, 1, 2000},        {-3, -3, 125},  {12, 12, 4096000},
                        {13, 12, 4096000}, {-12, -12, 0},      {-13, -12, 0},  {-128, -12, 0},
                        {127, 127, 1000},  {126, 12, 4096000}, {-2, -2, 250}};
  for (const Case& c : cases) {
    EXPECT_EQ(ClampLogInterval(c.wire), c.clamped) << int(c.wire);
    EXPECT_EQ(LogIntervalMs(c.wire), c.ms) << int(c.wire);
  }
}

TEST(PtpWire, TimestampsAndCorrections) {
  PtpTimestamp t{1700000037, 5};
  // The second argument is whole seconds to subtract: 1700000037 s minus 37 s. NsToPtpTimestamp
  // adds them back.
  EXPECT_EQ(PtpTimestampToNs(t, 0), 1700000037000000005LL);
  EXPECT_EQ(PtpTimestampToNs(t, 37), 1700000000000000005LL);
  EXPECT_EQ(NsToPtpTimestamp(1700000000000000005LL, 37), t);
  // A hostile 48-bit seconds value does not overflow.
  EXPECT_GT(PtpTimestampToNs(PtpTimestamp{0xFFFFFFFFFFFFULL, 0}, 0), 0);
  // The correction is in nanoseconds scaled by 2^16, so 1000 × 65536 gives 1000. INT64_MAX yields
  // 0.
  EXPECT_EQ(CorrectionNs(0), 0);
  EXPECT_EQ(CorrectionNs(INT64_MAX), 0);
  EXPECT_EQ(CorrectionNs(1000LL * 65536), 1000);
  EXPECT_EQ(CorrectionNs(-1000LL * 65536), -1000);
  // Sequence ids wrap at 16 bits: 0 follows 65535, and a gap of two does not count as following.
  EXPECT_TRUE(SequenceFollows(65535, 0));
  EXPECT_TRUE(SequenceFollows(7, 8));
  EXPECT_FALSE(SequenceFollows(7, 9));
}

TEST(PtpWire, LengthTables) {
  // The expected minimum length for each of the 16 types. Only types 0 to 3 and 8 to 13 count as
  // supported.
  const size_t minimum[16] = {44, 44, 54, 54, 34, 34, 34, 34, 44, 54, 54, 64, 48, 54, 34, 34};
  for (uint8_t t = 0; t < 16; ++t) {
    EXPECT_EQ(PtpMinimumLength(t), minimum[t]) << int(t);
    bool supported = t <= 3 || (t >= 8 && t <= 13);
    EXPECT_EQ(PtpTypeSupported(t), supported) << int(t);
  }
}

}  // namespace
