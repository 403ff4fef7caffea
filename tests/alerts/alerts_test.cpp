/*
 * Tests the alert layer through its public functions. It checks the byte layout of encoded alert
 * reports, decoding and classifying audit-server replies, and how AlertQueue retries, falls back,
 * trims and flushes. It also covers how HandleAlertTargetRequest answers target add, drop, query
 * and set requests. Queue tests replace the network with a Script that returns scripted results
 * per target host and counts calls. The target tests build raw requests with Request and a fixed
 * IPv4 requester from V4, then read the reply bytes back at fixed offsets.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "alerts/alert_queue.h"
#include "alerts/alert_report.h"

namespace al = alert_layout;
namespace {

// Assembles little-endian values byte by byte, so the expectations hold whatever the host byte
// order.
uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t LE64(const uint8_t* p) { return uint64_t(LE32(p)) | uint64_t(LE32(p + 4)) << 32; }

TEST(AlertReport, FieldsAtTheirOffsets) {
  struct Case {
    const char* name;
    Alert a;
    AlertSettings s;
    uint8_t count, flags;
    uint64_t value;
  };
  // Every case starts from one successful time-check alert with correction -12345 and count 7,
  // changing a single field.
  Alert ok;
  ok.correction = -12345;
  ok.count = 7;
  ok.status = 0;
  Alert first = ok;
  first.count = 1;
  Alert early = ok;
  early.early = true;
  Alert many = ok;
  many.count = 1000;
  Alert ptp;
  ptp.isTimeCheck = false;
  ptp.count = 9;
  ptp.eventCode = 0x11;
  ptp.portState = 9;
  ptp.ptpDetail = 0xA1B2C3D4;
  ptp.correction = 555;  // ignored for PTP alerts
  Alert slaveCheck = ok;
  slaveCheck.portState = 3;
  AlertSettings add;
  add.autoAdd = true;
  add.auditGroup = 4;
  AlertSettings drop;
  drop.autoDrop = true;
  drop.auditGroup = 42;  // out of range: capped
  // Time-check rows expect the correction as a 64-bit two's complement value. The PTP row packs
  // eventCode 0x11 into bits 16 to 23, portState 9 into bits 24 to 31 and the detail into the top
  // 32 bits. Count 1000 is expected as 255.
  const Case cases[] = {
      {"success", ok, {}, 7, 0x00, uint64_t(int64_t(-12345))},
      {"first checks", first, {}, 1, 0x08, uint64_t(int64_t(-12345))},
      {"early boot", early, {}, 7, 0x08, uint64_t(int64_t(-12345))},
      {"count capped", many, add, 255, 0x02, uint64_t(int64_t(-12345))},
      {"ptp event", ptp, drop, 9, 0x80 | 0x10 | 0x04, (0x11ULL << 16) | (9ULL << 24) | (0xA1B2C3D4ULL << 32)},
      {"check while slave", slaveCheck, {}, 7, 0x01, uint64_t(int64_t(-12345))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[64];
    // Filling with 0xEE first means the zero check on bytes 28 to 63 proves the encoder writes
    // that padding itself.
    std::memset(out, 0xEE, sizeof out);
    EncodeAlertReport(c.a, 0x01020304, c.s, 0xCAFEF00D, out);
    EXPECT_EQ(LE32(out + 0), 0x01020304u);
    EXPECT_EQ(out[4], 219);
    // The audit group is capped at 9: 42 becomes 9, while 4 and the default pass unchanged.
    EXPECT_EQ(out[5], c.s.auditGroup > 9 ? 9 : c.s.auditGroup);
    // Bytes 6 and 7 hold the report length, 64, little-endian.
    EXPECT_EQ(out[6] | out[7] << 8, 64);
    EXPECT_EQ(out[8], 0x51);
    EXPECT_EQ(out[9], 0);
    EXPECT_EQ(out[10], c.count);
    EXPECT_EQ(out[11], c.flags);
    EXPECT_EQ(LE32(out + 12), c.a.status);
    EXPECT_EQ(LE32(out + 16), 0xCAFEF00Du);
    EXPECT_EQ(LE64(out + 20), c.value);
    for (int i = 28; i < 64; ++i) EXPECT_EQ(out[i], 0) << i;
  }
}

TEST(AlertReport, ReplyDecoding) {
  struct Case {
    const char* name;
    size_t length;
    uint32_t packet;
    uint8_t command;
    bool valid;
  };
  // A reply counts only with at least 16 bytes, the expected packet number (77) and command 219.
  // Its status is then read from offset 12.
  const Case cases[] = {
      {"44 bytes", 44, 77, 219, true},  {"16 bytes suffice", 16, 77, 219, true},
      {"15 bytes", 15, 77, 219, false}, {"other packet", 44, 78, 219, false},
      {"other command", 44, 77, 218, false}, {"empty", 0, 77, 219, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t r[44] = {};
    // Only the low byte of the packet number is written, which is enough for 77 and 78.
    r[0] = uint8_t(c.packet);
    r[4] = c.command;
    r[12] = 3;
    uint32_t status = 99;
    EXPECT_EQ(DecodeAlertReply(r, c.length, 77, &status), c.valid);
    // A rejected reply must leave the caller's status untouched, here the sentinel 99.
    EXPECT_EQ(status, c.valid ? 3u : 99u);
  }
  // Statuses 0 and 1 count as delivered, 2 to 6 as permanent refusals, and 7 or anything higher as
  // worth a retry.
  EXPECT_EQ(ClassifyAlertStatus(0), AlertSendResult::kDelivered);
  EXPECT_EQ(ClassifyAlertStatus(1), AlertSendResult::kDelivered);
  for (uint32_t s = 2; s <= 6; ++s) EXPECT_EQ(ClassifyAlertStatus(s), AlertSendResult::kPermanent);
  EXPECT_EQ(ClassifyAlertStatus(7), AlertSendResult::kRetry);
  EXPECT_EQ(ClassifyAlertStatus(0xFFFFFFFF), AlertSendResult::kRetry);
}

// A scripted audit server per target: results in order, then the last one again.
struct Script {
  std::mutex m;
  std::map<std::string, std::vector<AlertSendResult>> results;
  std::map<std::string, int> calls;
  AlertSettings settings;
  // Returns the host's scripted results in order, then repeats the last one. A host without a
  // script answers kRetry, and every call is counted.
  AlertSendResult Next(const std::string& host) {
    // Locked because the queue's worker thread may call in while the test reads the counters.
    std::lock_guard<std::mutex> lock(m);
    int n = calls[host]++;
    auto& v = results[host];
    if (v.empty()) return AlertSendResult::kRetry;
    return v[size_t(n) < v.size() ? size_t(n) : v.size() - 1];
  }
};

AlertEnvironment ScriptedEnv(Script* sc) {
  AlertEnvironment env;
  // Settings are copied out at each call, so a test changing sc.settings between passes changes
  // what the next pass sees.
  env.settings = [sc] {
    std::lock_guard<std::mutex> lock(sc->m);
    return sc->settings;
  };
  env.sendAlert = [sc](const std::string& host, const Alert&, const AlertSettings&) {
    return sc->Next(host);
  };
  return env;
}

TEST(AlertQueue, DeliveryRules) {
  using R = AlertSendResult;
  struct Case {
    const char* name;
    bool sendToBoth;
    std::string t2;
    std::vector<R> r1, r2;
    int calls1, calls2;  // attempts until the alert leaves the queue
    int passes;
  };
  // The last three columns are send attempts to "a", attempts to "b", and passes until the queue
  // is empty. For example, a silent target is tried once per pass and given up after five.
  const Case cases[] = {
      {"delivered at once", false, "b", {R::kDelivered}, {R::kDelivered}, 1, 0, 1},
      {"status 2: one attempt only", false, "", {R::kPermanent}, {}, 1, 0, 1},
      {"no answer: five attempts", false, "", {R::kRetry}, {}, 5, 0, 5},
      {"send to both", true, "b", {R::kDelivered}, {R::kDelivered}, 1, 1, 1},
      {"target 1 refuses, target 2 takes it", false, "b", {R::kPermanent}, {R::kDelivered}, 1, 1, 1},
      {"both silent", true, "b", {R::kRetry}, {R::kRetry}, 5, 5, 5},
      {"second try succeeds", false, "", {R::kRetry, R::kDelivered}, {}, 2, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script sc;
    sc.settings.enabled = true;
    sc.settings.target1 = "a";
    sc.settings.target2 = c.t2;
    sc.settings.sendToBoth = c.sendToBoth;
    sc.results["a"] = c.r1;
    sc.results["b"] = c.r2;
    AlertQueue q(ScriptedEnv(&sc));
    q.Send(1000, 0, 5, true, 0);
    int passes = 0;
    // The cap of 20 passes keeps a queue that never empties from hanging the test; the passes
    // check then fails instead.
    while (q.Size() > 0 && passes < 20) {
      q.Pass();
      ++passes;
    }
    EXPECT_EQ(q.Size(), 0u);
    EXPECT_EQ(passes, c.passes);
    EXPECT_EQ(sc.calls["a"], c.calls1);
    EXPECT_EQ(sc.calls["b"], c.calls2);
  }
}

TEST(AlertQueue, DisabledQueuesNothingAndCorrectionIn100ns) {
  Script sc;
  AlertQueue q(ScriptedEnv(&sc));
  // Default settings are disabled, so Send queues nothing at all.
  q.Send(12345678, 0, 1, true, 0);
  EXPECT_EQ(q.Size(), 0u);
  sc.settings.enabled = true;
  sc.settings.target1 = "a";
  Alert seen;
  AlertEnvironment env = ScriptedEnv(&sc);
  env.sendAlert = [&](const std::string&, const Alert& a, const AlertSettings&) {
    seen = a;
    return AlertSendResult::kDelivered;
  };
  AlertQueue q2(env);
  // The first three arguments become correction, status and count. The fifth, 9, does not reach
  // eventCode for this alert.
  q2.Send(12345678, 17, 4, true, 9);
  q2.Pass();
  // The correction is sent in 100 ns units: 12345678 / 100 = 123456, with the remainder dropped.
  EXPECT_EQ(seen.correction, 123456);
  EXPECT_EQ(seen.status, 17u);
  EXPECT_EQ(seen.count, 4u);
  EXPECT_EQ(seen.eventCode, 0);  // only PTP alerts carry one
  // The first alert sent through a queue is numbered 1.
  EXPECT_EQ(seen.number, 1u);
}

TEST(AlertQueue, FullQueueKeepsTheNewestHalfWhileTheSenderIsBlocked) {
  Script sc;
  sc.settings.enabled = true;
  sc.settings.target1 = "a";
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  AlertEnvironment env = ScriptedEnv(&sc);
  // Blocks the worker inside the send until the test releases it, so the queue fills up behind an
  // alert in flight.
  env.sendAlert = [&](const std::string&, const Alert&, const AlertSettings&) {
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return AlertSendResult::kRetry;
  };
  AlertQueue q(env);
  q.Start();
  q.Send(0, 0, 1, true, 0);
  {
    std::unique_lock<std::mutex> lock(m);
    // The five-second limit turns a worker that never starts sending into a test failure instead
    // of a hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
  }
  // Alert 1 is in flight while 2 to 50 are added, and Size counts all 50.
  for (int i = 2; i <= 50; ++i) q.Send(0, 0, uint32_t(i), true, 0);
  EXPECT_EQ(q.Size(), 50u);
  // The 51st alert finds the queue full. The newest 25 (26 to 50) are kept, plus 51, giving 26
  // entries, and alert 1 in flight is dropped too.
  q.Send(0, 0, 51, true, 0);
  std::vector<uint32_t> expected;
  for (uint32_t n = 26; n <= 51; ++n) expected.push_back(n);
  EXPECT_EQ(q.Numbers(), expected);
  {
    std::lock_guard<std::mutex> lock(m);
    // Set under the lock, so the worker's predicate wait cannot miss the release.
    release = true;
  }
  cv.notify_all();
  // The alert in flight was dropped meanwhile and does not come back; the silent target
  // leaves the rest for Flush to count.
  EXPECT_EQ(q.Flush(), 26u);
  EXPECT_EQ(q.Size(), 0u);
}

TEST(AlertQueue, ChangedTargetResetsTries) {
  Script sc;
  sc.settings.enabled = true;
  sc.settings.target1 = "a";
  sc.results["a"] = {AlertSendResult::kRetry};
  sc.results["c"] = {AlertSendResult::kDelivered};
  AlertQueue q(ScriptedEnv(&sc));
  q.Send(0, 0, 1, true, 0);
  // Three unanswered passes leave the alert queued, still short of the five attempts after which
  // it would leave.
  for (int i = 0; i < 3; ++i) q.Pass();
  EXPECT_EQ(q.Size(), 1u);
  // Only target 1 changes. The next pass sends to "c", which delivers, and "a" is not tried again.
  sc.settings.target1 = "c";
  q.Pass();
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(sc.calls["a"], 3);
  EXPECT_EQ(sc.calls["c"], 1);
}

sockaddr_storage V4(const char* text) {
  sockaddr_storage ss{};
  auto& s = reinterpret_cast<sockaddr_in&>(ss);
  s.sin_family = AF_INET;
  inet_pton(AF_INET, text, &s.sin_addr);
  // The requester's port is 40000, yet the replies tested below carry port 9909, so the reply
  // address does not echo the requester's port.
  s.sin_port = htons(40000);
  return ss;
}

std::vector<uint8_t> Request(uint8_t sub, uint8_t flags, size_t length = 44, uint8_t version = 0x51) {
  // At least 12 bytes are allocated so the header writes up to index 11 stay in bounds. The resize
  // afterwards cuts a shorter request, such as length 11, dropping the flags byte.
  std::vector<uint8_t> r(length < 12 ? 12 : length, 0);
  r[0] = 9;
  r[4] = 219;
  // Only the low byte of the length is stored: 44 stays 44, but 300 becomes 44 and 400 becomes
  // 144.
  r[6] = uint8_t(length);
  r[8] = version;
  r[9] = sub;
  r[11] = flags;
  r.resize(length);
  return r;
}

TEST(AlertTargets, ManagementRules) {
  AlertSettings none;
  AlertSettings addOn;
  addOn.autoAdd = true;
  AlertSettings dropOn;
  dropOn.autoDrop = true;
  AlertSettings addOnHeld = addOn;
  addOnHeld.enabled = true;
  addOnHeld.target1 = "10.231.9.2";
  AlertSettings dropOnHeld = addOnHeld;
  dropOnHeld.autoAdd = false;
  dropOnHeld.autoDrop = true;
  AlertSettings both = addOnHeld;
  both.target2 = "10.231.9.3";
  struct Case {
    const char* name;
    AlertSettings cur;
    std::vector<uint8_t> req;
    bool readOnly;
    uint32_t status;
    uint8_t flags;
    bool changed, enabled;
    std::string target1;      // settings after
    std::string replyAddress;  // in the reply's socket address, "" none
  };
  const Case cases[] = {
      {"add without autoAdd", none, Request(2, 0), false, 6, 0, false, false, "", ""},
      {"add with autoAdd", addOn, Request(2, 0), false, 0, 0, true, true, "10.231.1.7", "10.231.1.7"},
      {"add over a target", addOnHeld, Request(2, 0), false, 6, 0, false, true, "10.231.9.2", "10.231.9.2"},
      {"add taking over (bit 0)", addOnHeld, Request(2, 1), false, 0, 0, true, true, "10.231.1.7", "10.231.1.7"},
      {"drop without autoDrop", addOnHeld, Request(1, 1), false, 6, 0, false, true, "10.231.9.2", "10.231.9.2"},
      {"drop refused (bit 0 clear)", dropOnHeld, Request(1, 0), false, 6, 0, false, true, "10.231.9.2", "10.231.9.2"},
      {"drop", dropOnHeld, Request(1, 1), false, 0, 0, true, false, "10.231.9.2", ""},
      {"drop while off", dropOn, Request(1, 0), false, 0, 0, true, false, "", ""},
      {"query with a target", addOnHeld, Request(3, 0), false, 0, 1, false, true, "10.231.9.2", "10.231.9.2"},
      {"query without", none, Request(3, 0), false, 0, 0, false, false, "", ""},
      {"query both, one target", addOnHeld, Request(255, 0), false, 2, 0, false, true, "10.231.9.2", ""},
      {"query both, two targets", both, Request(255, 0), false, 2, 1, false, true, "10.231.9.2", "10.231.9.2"},
      {"unknown sub-code", addOnHeld, Request(4, 0), false, 5, 0, false, true, "10.231.9.2", ""},
      {"wrong version", addOn, Request(2, 0, 44, 0x50), false, 5, 0, false, false, "", ""},
      {"too short for the flags", addOn, Request(2, 0, 11), false, 5, 0, false, false, "", ""},
      {"set while read-only", addOnHeld, Request(5, 2, 300), true, 6, 0, false, true, "10.231.9.2", "10.231.9.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlertTargetOutcome out;
    HandleAlertTargetRequest(c.req.data(), c.req.size(), V4("10.231.1.7"), c.cur, c.readOnly, &out);
    ASSERT_EQ(out.reply.size(), 44u);
    // The reply echoes the request's first 8 bytes, or fewer when the request is shorter.
    EXPECT_EQ(std::memcmp(out.reply.data(), c.req.data(), c.req.size() < 8 ? c.req.size() : 8), 0);
    EXPECT_EQ(out.reply[8], 0x51);
    EXPECT_EQ(LE32(out.reply.data() + 12), c.status);
    EXPECT_EQ(out.reply[11], c.flags);
    EXPECT_EQ(out.changed, c.changed);
    EXPECT_EQ(out.settings.enabled, c.enabled);
    EXPECT_EQ(out.settings.target1, c.target1);
    // The reply carries a 28-byte socket address at offset 16, all zeros when no target is
    // reported.
    const uint8_t* sa = out.reply.data() + 16;
    if (c.replyAddress.empty()) {
      for (int i = 0; i < 28; ++i) EXPECT_EQ(sa[i], 0);
    } else {
      // The family is expected as 2 in little-endian order, and the port as 9909 in network order.
      // The IPv4 address follows at offset 4.
      EXPECT_EQ(sa[0] | sa[1] << 8, 2);
      EXPECT_EQ(sa[2] << 8 | sa[3], 9909);
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, sa + 4, text, sizeof text);
      EXPECT_EQ(c.replyAddress, text);
    }
  }
}

TEST(AlertTargets, SetRequestTexts) {
  struct Case {
    const char* name;
    std::string t1, t2;
    size_t length;
    uint8_t flags;
    bool enabled, tcp, both;
    std::string after1, after2;
    uint8_t replyFlags;
  };
  const std::string longName(200, 'h');
  // Every request sets flag 0x02. Reply flag 1 appears exactly when the result is enabled, 2 for
  // TCP and 8 for send-to-both, and flag 4 appears in every case except the TCP one.
  const Case cases[] = {
      {"both, udp", "10.231.5.2", "10.231.5.3", 320, 0x02 | 0x08 | 0x10, true, false, true, "10.231.5.2", "10.231.5.3", 1 | 4 | 8},
      {"tcp", "audit", "", 320, 0x02 | 0x04, true, true, false, "audit", "", 1 | 2},
      {"only target 2 becomes target 1", "", "audit2", 320, 0x02 | 0x10, true, false, false, "audit2", "", 1 | 4},
      {"neither switches off", "", "", 320, 0x02, false, false, false, "", "", 4},
      {"text cut at the received length", "10.231.5.2", "", 64 + 5, 0x02, true, false, false, "10.23", "", 1 | 4},
      {"text cut at 128", longName, "", 320, 0x02, true, false, false, longName.substr(0, 128), "", 1 | 4},
      {"no target 2 beyond the length", "a", "b", 192, 0x02 | 0x10, true, false, false, "a", "", 1 | 4},
      {"not a host name", "a b;rm", "", 320, 0x02, false, false, false, "", "", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Target texts sit at offsets 64 and 192, 128 bytes each, in a 400-byte request that is then
    // cut to the case's length.
    std::vector<uint8_t> req = Request(5, c.flags, 400);
    std::memcpy(req.data() + 64, c.t1.data(), std::min<size_t>(c.t1.size(), 128));
    std::memcpy(req.data() + 192, c.t2.data(), std::min<size_t>(c.t2.size(), 128));
    // Cutting to length 69 leaves only bytes 64 to 68 of target 1, which gives "10.23". Cutting to
    // 192 removes target 2 entirely, even with its flag set.
    req.resize(c.length);
    AlertTargetOutcome out;
    HandleAlertTargetRequest(req.data(), req.size(), V4("10.231.1.7"), AlertSettings{}, false, &out);
    ASSERT_EQ(out.reply.size(), 300u);
    // Even the refused host text "a b;rm" reports status 0 and a change; the settings just end up
    // disabled with no target.
    EXPECT_TRUE(out.changed);
    EXPECT_EQ(LE32(out.reply.data() + 12), 0u);
    EXPECT_EQ(out.settings.enabled, c.enabled);
    EXPECT_EQ(out.settings.useTCP, c.tcp);
    EXPECT_EQ(out.settings.sendToBoth, c.both);
    EXPECT_EQ(out.settings.target1, c.after1);
    EXPECT_EQ(out.settings.target2, c.after2);
    EXPECT_EQ(out.reply[11], c.replyFlags);
    const char* r1 = reinterpret_cast<const char*>(out.reply.data() + 44);
    // The reply echoes each target at offsets 44 and 172 with at most 127 characters, although the
    // settings keep up to 128.
    EXPECT_EQ(std::string(r1, strnlen(r1, 128)), c.after1.substr(0, 127));
    const char* r2 = reinterpret_cast<const char*>(out.reply.data() + 172);
    EXPECT_EQ(std::string(r2, strnlen(r2, 128)), c.after2.substr(0, 127));
  }
}

}  // namespace
