/*
 * Tests the binary PTP status encoding. A status snapshot and an observed-node table are each
 * encoded into a fixed-size byte buffer, then decoded back and compared field by field. The
 * decoder is also checked against a short length and an entry count that is too large. A second
 * test checks that the process-wide status source, while idle, answers 50000 to each query, and
 * that port state 9 is named Slave while 10 is Unknown.
 */
#include "ptp/status_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(PtpStatusLayout, BlocksRoundTrip) {
  PtpStatusSnapshot s;
  s.running = 1;
  s.enabled = 1;
  s.portState = 9;
  s.clockIdentity[7] = 0x42;
  s.portNumber = 3;
  s.parentAddress[0] = 23;
  s.offsetFromMasterNs = -123456789012;
  s.meanPathDelayNs = 5000;
  s.utcOffset = 37;
  s.counts[9].packetsOut = 77;
  s.counts[9].lastOutNs = 0x1122334455667788ull;
  s.rejected = 5;
  std::vector<uint8_t> b(kPtpStatusBlockSize);
  EncodePtpStatusBlock(s, b.data());
  // The header is read little-endian: a 16-bit value at offset 0 and a 32-bit value at offset 4,
  // each compared with a fixed constant.
  EXPECT_EQ(b[0] | b[1] << 8, 696);
  EXPECT_EQ(uint32_t(b[4] | b[5] << 8 | b[6] << 16 | b[7] << 24), 0x0132B730u);
  PtpStatusSnapshot d;
  ASSERT_EQ(DecodePtpStatusBlock(b.data(), b.size(), &d), 0);
  EXPECT_EQ(d.portState, 9);
  EXPECT_EQ(d.clockIdentity[7], 0x42);
  EXPECT_EQ(d.portNumber, 3);
  EXPECT_EQ(d.parentAddress[0], 23);
  EXPECT_EQ(d.offsetFromMasterNs, -123456789012);
  EXPECT_EQ(d.utcOffset, 37);
  EXPECT_EQ(d.counts[9].packetsOut, 77u);
  EXPECT_EQ(d.counts[9].lastOutNs, 0x1122334455667788ull);
  EXPECT_EQ(d.rejected, 5u);
  // A length one byte under the 696 read at offset 0 is refused with kNotSupported rather than
  // decoded in part.
  EXPECT_EQ(DecodePtpStatusBlock(b.data(), 695, &d), rc::kNotSupported);

  PtpObservedTable t;
  t.count = 16;
  t.nodes[15].sdoId = 0x123;
  t.nodes[15].auth[5].keyId = 99;
  t.nodes[15].followUpsMissing = 4;
  std::strcpy(t.nodes[15].adapter, "eth0");
  std::vector<uint8_t> tb(kPtpObservedTableSize);
  EncodePtpObservedTable(t, tb.data());
  // Static storage keeps this table off the test's stack.
  static PtpObservedTable u;
  ASSERT_EQ(DecodePtpObservedTable(tb.data(), tb.size(), &u), 0);
  EXPECT_EQ(u.count, 16u);
  EXPECT_EQ(u.nodes[15].sdoId, 0x123);
  EXPECT_EQ(u.nodes[15].auth[5].keyId, 99u);
  EXPECT_EQ(u.nodes[15].followUpsMissing, 4u);
  EXPECT_STREQ(u.nodes[15].adapter, "eth0");
  tb[8] = 17;  // more entries than the table holds
  EXPECT_EQ(DecodePtpObservedTable(tb.data(), tb.size(), &u), rc::kVersionInvalid);
}

TEST(PtpStatusLayout, IdleSourceAnswersNotSupported) {
  PtpStatusSnapshot s;
  PtpObservedTable* t = new PtpObservedTable;
  EXPECT_EQ(ThePtpStatusSource().CopyStatusBlock(&s), 50000);
  EXPECT_EQ(ThePtpStatusSource().CopyObservedNodes(kPtpObservedVersion, t), 50000);
  EXPECT_EQ(ThePtpStatusSource().ResetTimings(""), 50000);
  delete t;
  EXPECT_STREQ(PtpPortStateName(9), "Slave");
  EXPECT_STREQ(PtpPortStateName(10), "Unknown");
}

}  // namespace
