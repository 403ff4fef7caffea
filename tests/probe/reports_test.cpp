/*
 * Checks each report formatter in probe/reports against replies built by the servers' own
 * encoders: EncodeStatusRecord, BuildVersionRecord, EncodeAuditRecord, EncodePtpStatusBlock and
 * EncodePtpObservedTable. This checks the decoding side against the encoding side. Report runs a
 * formatter with both streams captured into an Output alongside the returned code. Record builds
 * one fixed status record that a test may tweak in a single field. Tests look for whole expected
 * lines and for the result codes of short, refused or corrupted replies. The last test feeds
 * random bytes at many lengths to every report.
 */
#include "probe/reports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ptp/status_layout.h"
#include "servers/qv2_server.h"
#include "servers/status_layout.h"
#include "servers/status_record.h"

namespace {
namespace sl = status_layout;

// Everything a report produced: the text written to each stream and the code it returned.
struct Output {
  std::string out, err;
  ResultCode code = 0;
};

// Target, host and domain are fixed, so expected lines can name "localhost" and "vm.example.net".
template <typename F>
Output Report(F f) {
  char *ob = nullptr, *eb = nullptr;
  size_t os = 0, es = 0;
  ReportContext c;
  c.out = open_memstream(&ob, &os);
  c.err = open_memstream(&eb, &es);
  c.target = "localhost";
  c.hostName = "vm";
  c.domainName = "example.net";
  Output o;
  o.code = f(c);
  // open_memstream only publishes the final buffer pointer and size on flush or close, so both
  // streams are closed before ob/os are read.
  std::fclose(c.out);
  std::fclose(c.err);
  o.out.assign(ob, os);
  o.err.assign(eb, es);
  // The memstream buffers are malloc'd and owned by the caller once the stream is closed.
  std::free(ob);
  std::free(eb);
  return o;
}

// The tweak runs after every default is set, so a test changes just the fields it cares about and
// keeps the expected lines of the others.
std::vector<uint8_t> Record(bool extended, void (*tweak)(StatusInputs&) = nullptr) {
  StatusInputs in;
  in.role = 4;
  in.serial = 0x1234;
  // All times are relative to currentTime. The last check was 30 s ago with a 120 s interval, so
  // "Time Until Next Check" is 120 − 30 = 90 s, or "1 minute, 30 seconds".
  in.currentTime = 1797076800;
  in.startupTime = 1797076800 - 90061;  // 1 day, 1 hour, 1 minute, 1 second
  in.resetTime = 1797076800 - 100;
  in.lastCheckTime = 1797076800 - 30;
  in.checkInterval = 120;
  in.versionText = "5.2.b.20260302";
  in.tzName = "NST";
  in.tzHours = -3;
  in.tzMinutes = 30;
  in.lastSource = "ntp1";
  in.lastProtocol = 1;
  in.checks = 1;
  in.failedChecks = 2;
  in.corrections = 0;
  // The counters are divided by the 100 s since resetTime: 1000 bytes gives "10.00 per second",
  // and 50 requests gives 50 / 100 × 60 = "30.00 per minute".
  in.udpIn = 1000;
  in.totalIn = 1000;
  in.udpRequests = 50;
  // A −1500 ns offset is printed from the extended record as "-1.500 microseconds".
  in.offsetNs = -1500;
  in.leapStatus = 1;
  if (tweak) tweak(in);
  // The buffer always has room for the extended layout; for a plain record only the first
  // kRecordSize bytes are kept.
  std::vector<uint8_t> r(sl::kExtendedSize);
  EncodeStatusRecord(in, extended, r.data());
  r.resize(extended ? sl::kExtendedSize : sl::kRecordSize);
  return r;
}

TEST(ProbeReports, StatsLinesByReplySize) {
  auto full = Record(true);
  Output o = Report([&](ReportContext& c) { return ReportStats(c, full.data(), full.size()); });
  EXPECT_EQ(o.code, 0);
  for (const char* line :
       {"Quorvan Component:      Full Client, 5.2.b.20260302\n", "NetBIOS/DNS Name:           vm.example.net\n",
        "Machine Time Zone:          NST (UTC-03:30)\n", "Sync in Progress            No\n",
        "Window Size:                2 minutes\n", "Time Until Next Check:      1 minute, 30 seconds\n",
        "Last Delta:                 -1.500 microseconds\n", "Last Time Set From:         ntp1, using NTP\n",
        "Time Corrections:           1 check, 2 errors, 0 corrections\n",
        "Running Time:               1 day, 1 hour, 1 minute, 1 second\n",
        "Leap Second Status:         No leap second pending\n", "UDP Bytes In:               1000, 10.00 per second\n",
        "Total Bytes In:             1000, 10.00 per second\n", "UDP packets received:       50, 30.00 per minute\n"}) {
    EXPECT_NE(o.out.find(line), std::string::npos) << line << "\n--- in ---\n" << o.out;
  }
  // 547 bytes: no high-resolution delta (milliseconds in words), counters present.
  auto plain = Record(false, [](StatusInputs& in) { in.lastDeltaMs = -2500; });
  o = Report([&](ReportContext& c) { return ReportStats(c, plain.data(), plain.size()); });
  EXPECT_NE(o.out.find("Last Delta:                 -2 seconds, 500 milliseconds\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("UDP Bytes In:"), std::string::npos);
  // 355 bytes: totals but no detail lines.
  o = Report([&](ReportContext& c) { return ReportStats(c, plain.data(), sl::kShortSize); });
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out.find("UDP Bytes In:"), std::string::npos);
  EXPECT_NE(o.out.find("Total Bytes In:             1000"), std::string::npos);
  // Shorter than 355 bytes (a 4-byte status included): nothing is read.
  o = Report([&](ReportContext& c) { return ReportStats(c, plain.data(), 4); });
  // Too short for any layout, the report returns 50000 and names the accepted sizes on err.
  EXPECT_EQ(o.code, 50000);
  EXPECT_EQ(o.err, "Received 4 bytes; was expecting either 355 or 568\n");
  // Role or serial 0.
  auto zero = Record(false, [](StatusInputs& in) { in.serial = 0; });
  o = Report([&](ReportContext& c) { return ReportStats(c, zero.data(), zero.size()); });
  // A record whose serial is 0 is refused with code 61 rather than printed.
  EXPECT_EQ(o.code, 61);
  // Training, the averaged source and a daemon before the first check.
  auto training = Record(false, [](StatusInputs& in) {
    in.training = true;
    in.lastSource = "(none since startup)";
    in.leapStatus = 4;
  });
  o = Report([&](ReportContext& c) { return ReportStats(c, training.data(), training.size()); });
  // While training, the next-check line shows the training text instead of a time.
  EXPECT_NE(o.out.find("Next Check Due at:          TRAINING IN PROGRESS\n"), std::string::npos);
  EXPECT_NE(o.out.find("Last Time Set From:         (none since startup)\n"), std::string::npos);
  EXPECT_NE(o.out.find("Leap Second Status:         Clock not set on server\n"), std::string::npos);
}

TEST(ProbeReports, ResetsFailOnARefusal) {
  uint8_t status[4];
  // The refusal is sent as the peer would encode it, and the report must hand back the original rc
  // code while printing nothing.
  PutLE32(status, PeerStatusCode(rc::kManagerWriteDenied));
  Output o = Report([&](ReportContext& c) { return ReportReset(c, status, 4, false); });
  EXPECT_EQ(o.code, rc::kManagerWriteDenied);
  EXPECT_EQ(o.out, "");
  PutLE32(status, 0);
  // A zero status is success; the final flag picks the wording, "Clock timings" for true and
  // "Stats" for false.
  o = Report([&](ReportContext& c) { return ReportReset(c, status, 4, true); });
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "Clock timings reset on localhost\n");
  auto rec = Record(true);
  // A full status record also counts as an acknowledgement of the reset.
  o = Report([&](ReportContext& c) { return ReportReset(c, rec.data(), rec.size(), false); });
  EXPECT_EQ(o.out, "Stats reset on localhost\n");
  o = Report([&](ReportContext& c) { return ReportReset(c, rec.data(), 7, false); });
  // A length that is neither 4 nor a record size yields 52.
  EXPECT_EQ(o.code, 52);
}

TEST(ProbeReports, AckVersionAndAudit) {
  // The length 4 includes the literal's terminating NUL.
  Output o = Report([](ReportContext& c) { return ReportAck(c, reinterpret_cast<const uint8_t*>("ack"), 4, true); });
  EXPECT_EQ(o.out, "Sync request queued on localhost\n");
  o = Report([](ReportContext& c) { return ReportAck(c, reinterpret_cast<const uint8_t*>("R-O"), 4, true); });
  // Any text other than the expected acknowledgement gives 52 and is quoted on err.
  EXPECT_EQ(o.code, 52);
  EXPECT_EQ(o.err, "Unexpected response \"R-O\"\n");

  uint8_t v[64];
  BuildVersionRecord(1700000000, "box", v);
  o = Report([&](ReportContext& c) { return ReportVersion(c, v, 64); });
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("QV Version:    5.2.b.20260302\nNetBIOS Name:  box\nWindows:       No\n"), std::string::npos);
  // The version record must be exactly 64 bytes; one short is refused with the message below.
  o = Report([&](ReportContext& c) { return ReportVersion(c, v, 63); });
  EXPECT_EQ(o.err, "Was expecting 64 bytes; got 63 bytes.\n");
  // With its last 16 bytes zeroed, the correctly sized record is reported as empty.
  std::memset(v + 48, 0, 16);
  o = Report([&](ReportContext& c) { return ReportVersion(c, v, 64); });
  EXPECT_EQ(o.err, "Returned structure is correct size, but empty.\n");

  StatusInputs in;
  in.versionText = "5.2.b.20260302";
  in.hostName = "box";
  in.domainName = "example.net";
  in.sources[0].family = 4;
  in.sources[0].protocol = 1;
  in.sources[0].stratum = 2;
  in.sources[0].address[0] = 10;
  in.sources[0].address[3] = 7;
  in.sources[0].deltaNs = 1500000;
  std::vector<uint8_t> a(624);
  EncodeAuditRecord(in, 1, 0, 133000000000000000ull, a.data());
  o = Report([&](ReportContext& c) { return ReportAudit(c, a.data(), a.size()); });
  EXPECT_EQ(o.code, 0);
  // rfind with position 0 is a starts-with test: the report opens with domain/host.
  EXPECT_EQ(o.out.rfind("example.net/box\n", 0), 0u);
  EXPECT_NE(o.out.find("      Source 1:    10.0.0.7, NTP stratum 2, delta  +0.0015000 secs\n"), std::string::npos) << o.out;
  // Overwriting byte 13 keeps the size right but makes the report refuse a version it does not
  // expect.
  a[13] = 0x51;
  o = Report([&](ReportContext& c) { return ReportAudit(c, a.data(), a.size()); });
  EXPECT_EQ(o.err, "Was expecting 624 bytes, version 50; got 624 bytes, version 51.\n");
}

TEST(ProbeReports, PtpStatusAndMasters) {
  uint8_t code[4];
  PutLE32(code, 50000);
  // A 4-byte reply is a bare code, returned as given; an empty reply gives 110.
  Output o = Report([&](ReportContext& c) { return ReportPtpStats(c, code, 4, true, nullptr); });
  EXPECT_EQ(o.code, 50000);
  o = Report([&](ReportContext& c) { return ReportPtpStats(c, code, 0, true, nullptr); });
  EXPECT_EQ(o.code, 110);

  PtpStatusSnapshot s;
  s.enabled = s.running = 1;
  s.portState = 9;
  s.domainNumber = 24;
  s.meanPathDelayNs = 12345;
  s.counts[0].packetsIn = 8;
  std::vector<uint8_t> block(696);
  EncodePtpStatusBlock(s, block.data());
  bool running = false;
  // The running flag comes back through the last pointer argument.
  o = Report([&](ReportContext& c) { return ReportPtpStats(c, block.data(), block.size(), true, &running); });
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(running);
  EXPECT_NE(o.out.find("Current State:      Slave \n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Current Domain:     24\n"), std::string::npos);
  EXPECT_NE(o.out.find("Current Delay:       0.000012345 seconds (   12.345 \xC2\xB5s)\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Sync                    0         8         -            0         0         -\n"), std::string::npos) << o.out;
  // Bytes 0–3 hold the block size and 4–7 its version, as the fuzz headers below show. A bad
  // version gives 50001. With both corrupted, the size error 50000 wins, so the size is checked
  // first.
  block[4] ^= 1;
  o = Report([&](ReportContext& c) { return ReportPtpStats(c, block.data(), block.size(), true, &running); });
  EXPECT_EQ(o.code, 50001);
  block[0] ^= 1;
  o = Report([&](ReportContext& c) { return ReportPtpStats(c, block.data(), block.size(), true, &running); });
  EXPECT_EQ(o.code, 50000);

  PtpObservedTable t;
  t.count = 2;
  t.nodes[0].status = 1;
  t.nodes[0].current = 1;
  t.nodes[0].domain = 24;
  // The test expects this node to be dropped when noExpired is set, so the count falls to "1 of
  // 1".
  t.nodes[1].status = 27;
  std::vector<uint8_t> table(3088);
  EncodePtpObservedTable(t, table.data());
  o = Report([&](ReportContext& c) { return ReportPtpMasters(c, table.data(), table.size()); });
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("1 of 2: "), std::string::npos);
  EXPECT_NE(o.out.find("  Master Status:    Current Master\n"), std::string::npos);
  o = Report([&](ReportContext& c) {
    c.noExpired = true;
    return ReportPtpMasters(c, table.data(), table.size());
  });
  EXPECT_NE(o.out.find("1 of 1: "), std::string::npos);
  EXPECT_EQ(o.out.find("2 of"), std::string::npos);
}

// The PTP reports print the engine's own names for its codes.
TEST(ProbeReports, PtpReportsUseTheEngineNames) {
  PtpStatusSnapshot s;
  s.enabled = s.running = 1;
  s.portState = 9;
  s.servoValid = 1;
  s.profile = 240;
  s.portDsStatus = 2;
  std::vector<uint8_t> block(696);
  // Servo states 0–2 have their own names; an unknown value such as 9 prints "Not Tracking".
  struct { uint8_t servo; const char* line; } servos[] = {
      {2, "Current State:      Slave locked\n"}, {0, "Current State:      Slave Syntonizing\n"},
      {1, "Current State:      Slave Step Required\n"}, {9, "Current State:      Slave Not Tracking\n"}};
  for (const auto& c : servos) {
    s.servoState = c.servo;
    EncodePtpStatusBlock(s, block.data());
    Output o = Report([&](ReportContext& r) { return ReportPtpStats(r, block.data(), block.size(), false, nullptr); });
    EXPECT_NE(o.out.find(c.line), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("PTP Profile:        TEL\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("PortDataSet Reply:  Success\n"), std::string::npos) << o.out;
  }
  // Port state 4 together with a lost-master time makes the report print the time and its reason.
  s.portState = 4;
  s.lostMasterTime = 1700000000;
  s.lostMasterReason = 2;
  EncodePtpStatusBlock(s, block.data());
  Output o = Report([&](ReportContext& r) { return ReportPtpStats(r, block.data(), block.size(), true, nullptr); });
  EXPECT_NE(o.out.find("Lost Master:         2023-11-14 22:13:20\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Lost Master Reason: Did not see sync packet\n"), std::string::npos) << o.out;

  PtpObservedTable t;
  t.count = 1;
  PtpObservedNode& n = t.nodes[0];
  n.status = 1;
  n.clockClass = 6;
  n.clockAccuracy = 0x21;
  n.timeSource = 0x20;
  n.leap = 1;
  // Intervals are log2 seconds: 1 gives "1 pkt/2 secs" and −2 gives 2^−2 s, or "4 pkts/sec".
  n.announceInterval = 1;
  n.syncInterval = -2;
  n.authPresent = 1;
  n.auth[0].status = 16;
  std::vector<uint8_t> table(3088);
  EncodePtpObservedTable(t, table.data());
  o = Report([&](ReportContext& r) { return ReportPtpMasters(r, table.data(), table.size()); });
  for (const char* line : {"  Clock class:      0x06 (Primary)\n", "  Clock accuracy:   0x21 (100ns)\n",
                           "  Clock source:     0x20 (GNSS)\n", "  Leap status:      61\n",
                           "  Announce freq:    2^1 (1 pkt/2 secs)\n", "  Sync frequency:   2^-2 (4 pkts/sec)\n",
                           "  Announce Auth:   HMAC-SHA256-128, SPP 0, KeyId 0\n"})
    EXPECT_NE(o.out.find(line), std::string::npos) << line << o.out;
}

// Every report against random bytes at every length: nothing reads past the reply.
TEST(ProbeReports, AnyBytesAtAnyLength) {
  // A fixed seed makes each run feed the same bytes.
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(3200);
  // Every length up to 700 is tried, then steps of 97 up to 3100. This spans the 696-byte PTP
  // status block and the 3088-byte observed table.
  for (size_t len = 0; len <= 3100; len += (len < 700 ? 1 : 97)) {
    for (int round = 0; round < 2; ++round) {
      for (auto& b : buf) b = uint8_t(rng());
      // Round 1 plants a valid size, version and (for the table) a node count of 0–16, so decoding
      // passes the header checks and reaches the payload.
      if (round == 1 && len >= 8) {  // plausible headers so the decoders go deeper
        PutLE32(buf.data(), len >= 3088 ? 3088 : 696);
        PutLE32(buf.data() + 4, len >= 3088 ? kPtpObservedVersion : kPtpStatusBlockVersion);
        if (len >= 3088) PutLE32(buf.data() + 8, uint32_t(rng() % 17));
      }
      // The exact-size copy ends its heap allocation at len, so a memory checker flags any read
      // past the reply.
      std::vector<uint8_t> exact(buf.begin(), buf.begin() + long(len));
      Report([&](ReportContext& c) {
        ReportAck(c, exact.data(), exact.size(), true);
        ReportReset(c, exact.data(), exact.size(), false);
        ReportVersion(c, exact.data(), exact.size());
        ReportStats(c, exact.data(), exact.size());
        ReportAudit(c, exact.data(), exact.size());
        bool r;
        ReportPtpStats(c, exact.data(), exact.size(), true, &r);
        return ReportPtpMasters(c, exact.data(), exact.size());
      });
    }
  }
}

}  // namespace
