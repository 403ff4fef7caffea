/*
 * Tests three local diagnostic tools: the clock monitor, which reads the kernel clock through a
 * Clock and prints frequency changes; the adapter report with its timestamping capability names;
 * and the PHC listing. ScriptedClock implements Clock by replaying scripted answers and recording
 * every request, which shows the monitor only reads the clock, with modes 0 and no other input
 * set. Output is captured in memory streams. The PHC fixture points paths at a temporary root for
 * each test and clears that root afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <linux/net_tstamp.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/paths.h"
#include "net/timestamping.h"
#include "probe/adapters_report.h"
#include "probe/clock_monitor.h"

namespace {

// The buffer is complete only after fclose, so the string is built after closing and then freed.
template <typename F>
std::string Capture(F f) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* mem = open_memstream(&buf, &size);
  f(mem);
  std::fclose(mem);
  std::string s(buf, size);
  std::free(buf);
  return s;
}

// Each search restarts one character past the last match, so overlapping matches are also counted.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A clock that answers reads from a script and remembers every request it was given.
class ScriptedClock : public Clock {
 public:
  struct Answer {
    // state is returned as the Adjtime result, the way adjtimex returns the clock state.
    int state;  // -1: fail with EPERM
    long freq, tick;
  };
  std::vector<Answer> script;
  std::vector<unsigned> modesSeen;
  bool dirtyInput = false;  // a request carried anything besides modes 0
  size_t next = 0;

  int64_t RealtimeNs() override { return 0; }
  int64_t FromKernelRealtime(int64_t ns) override { return ns; }
  std::string Describe() const override { return "scripted"; }
  // Each call logs its modes and flags any nonzero input field, then answers from the script. Past
  // the end of the script the last answer repeats. offset and status are fixed values so the
  // printed header fields can be checked.
  int Adjtime(struct timex* tx) override {
    modesSeen.push_back(tx->modes);
    if (tx->offset || tx->freq || tx->tick || tx->status || tx->constant) dirtyInput = true;
    const Answer a = script[std::min(next, script.size() - 1)];
    ++next;
    if (a.state < 0) {
      errno = EPERM;
      return -1;
    }
    tx->freq = a.freq;
    tx->tick = a.tick;
    tx->offset = 7;
    tx->status = 0x2001;
    return a.state;
  }
};

TEST(ClockMonitor, TickLimitsAndFrequency) {
  // The nominal tick is 1000000/hz µs and the limits are ±10%: 100 Hz gives 10000 within
  // 9000..11000, and 250 Hz gives 4000 with a minimum of 3600.
  const TickLimits t100 = TickLimitsFor(100);
  EXPECT_EQ(t100.nominal, 10000);
  EXPECT_EQ(t100.minimum, 9000);
  EXPECT_EQ(t100.maximum, 11000);
  const TickLimits t250 = TickLimitsFor(250);
  EXPECT_EQ(t250.nominal, 4000);
  EXPECT_EQ(t250.minimum, 3600);
  struct Case {
    long freq, tick;
    double ppb;
  };
  // freq is in units of 1/65536 ppm, so 65536 is 1000 ppb. Each µs of tick above the nominal adds
  // 1 µs per 10000 µs, which is 100 ppm. A tick of 0 uses freq alone.
  const Case cases[] = {
      {0, 0, 0.0},                   // no tick reported: freq alone
      {65536, 10000, 1000.0},        // 1 ppm
      {-65536 * 50, 10000, -50000.0},
      {0, 10001, 100000.0},          // one microsecond per tick at 100 Hz: 100 ppm
      {32768, 9999, 500.0 - 100000.0},
  };
  for (const Case& c : cases) {
    struct timex tx{};
    tx.freq = c.freq;
    tx.tick = c.tick;
    EXPECT_DOUBLE_EQ(FrequencyPpb(tx, t100), c.ppb) << c.freq << " " << c.tick;
  }
}

TEST(ClockMonitor, OnlyReadsAndPrintsChangesOnly) {
  ScriptedClock clock;
  // Header read, then rounds: the same value three times, a change below half a ppb, a real
  // change, a failed read, the same value again.
  clock.script = {{0, 65536, 10000}, {0, 65536, 10000}, {0, 65536, 10000}, {0, 65536, 10000},
                  {0, 65536 + 20, 10000}, {1, 65536 * 2, 10000}, {-1, 0, 0}, {1, 65536 * 2, 10000}};
  int pauses = 0;
  const std::string out = Capture([&](FILE* f) {
    ClockMonitor(clock, "hostA", f, long(clock.script.size()) - 1, [&] { ++pauses; });
  });
  EXPECT_EQ(pauses, 7);
  ASSERT_EQ(clock.modesSeen.size(), clock.script.size());
  for (unsigned m : clock.modesSeen) EXPECT_EQ(m, 0u);
  EXPECT_FALSE(clock.dirtyInput);
  EXPECT_EQ(out.rfind("Clock Monitor on hostA\n", 0), 0u);
  EXPECT_NE(out.find("  Nominal tick:                 " + std::to_string(TickLimitsFor(sysconf(_SC_CLK_TCK)).nominal) + "\n"),
            std::string::npos);
  EXPECT_NE(out.find("      tx.modes:                 0x00000000\n"), std::string::npos);
  EXPECT_NE(out.find("      tx.offset:                7\n"), std::string::npos);
  EXPECT_NE(out.find("      tx.freq:                  65536\n"), std::string::npos);
  EXPECT_NE(out.find("      tx.status:                0x00002001\n"), std::string::npos);
  // The header dumps sixteen timex fields.
  EXPECT_EQ(Count(out, "      tx."), 16u);
  EXPECT_NE(out.find("Press Ctrl+C to stop display and close the program.\n"), std::string::npos);
  // Lines after the header: first value, the real change, the failure, then nothing for the
  // value already shown.
  const std::string tail = out.substr(out.find("close the program.\n") + 19);
  EXPECT_EQ(tail,
            "  Current clock frequency:            +1000.00, status OK\n"
            "  Current clock frequency:            +2000.00, status 61\n"
            "  Current clock frequency:      error Operation not permitted\n");
}

TEST(TimestampingNames, OrderAndSets) {
  TimestampingInfo veth;
  veth.so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  // Names come out in a fixed bit order and only for bits that have a name.
  const auto v = TimestampingCapabilityNames(veth);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_STREQ(v[0], "SOF_TIMESTAMPING_TX_SOFTWARE");
  EXPECT_STREQ(v[1], "SOF_TIMESTAMPING_RX_SOFTWARE");
  EXPECT_STREQ(v[2], "SOF_TIMESTAMPING_SOFTWARE");

  TimestampingInfo nic;
  nic.so_timestamping = SOF_TIMESTAMPING_TX_HARDWARE | SOF_TIMESTAMPING_RX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE |
                        SOF_TIMESTAMPING_OPT_CMSG | SOF_TIMESTAMPING_OPT_ID;  // OPT_ID has no name here
  // The TX_OFF and FILTER_NONE bits are set but not listed, and an empty info gives an empty list.
  nic.tx_types = (1u << HWTSTAMP_TX_OFF) | (1u << HWTSTAMP_TX_ON);
  nic.rx_filters = (1u << HWTSTAMP_FILTER_NONE) | (1u << HWTSTAMP_FILTER_ALL) | (1u << HWTSTAMP_FILTER_PTP_V2_DELAY_REQ);
  const auto n = TimestampingCapabilityNames(nic);
  const std::vector<std::string> want = {
      "SOF_TIMESTAMPING_TX_HARDWARE", "SOF_TIMESTAMPING_RX_HARDWARE", "SOF_TIMESTAMPING_RAW_HARDWARE",
      "SOF_TIMESTAMPING_OPT_CMSG",    "HWTSTAMP_TX_ON",               "HWTSTAMP_FILTER_ALL",
      "HWTSTAMP_FILTER_PTP_V2_DELAY_REQ"};
  EXPECT_EQ(std::vector<std::string>(n.begin(), n.end()), want);
  EXPECT_TRUE(TimestampingCapabilityNames(TimestampingInfo{}).empty());
}

TEST(AdaptersReport, AdapterBlock) {
  AdapterRecord rec;
  rec.name = "veth0";
  rec.interfaceIndex = 7;
  rec.flags = IFF_UP | IFF_RUNNING | IFF_MULTICAST | IFF_BROADCAST;
  const uint8_t mac[6] = {0x02, 0xab, 0x00, 0x10, 0xff, 0x01};
  std::copy(mac, mac + 6, rec.macAddress);
  AdapterAddress v4;
  // Only the family byte is set, so both addresses count as IPv4 and are printed from addressTexts
  // in the same order, leaving IPv6 as N/A.
  v4.bytes[0] = AF_INET;
  AdapterAddress v4b = v4;
  rec.addresses = {v4, v4b};
  rec.addressTexts = {"10.0.0.1", "10.0.0.2"};
  rec.timestampingInfo.so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  // The flags print as 0x1043 (up 0x1, broadcast 0x2, running 0x40, multicast 0x1000).
  // so_timestamping prints as 18, TX_SOFTWARE (2) plus SOFTWARE (16), and an unset PHC shows -1.
  EXPECT_EQ(Capture([&](FILE* f) { PrintAdapter(rec, f); }),
            "\nveth0\n    Interface: 7\n    Mac:       02:ab:00:10:ff:01\n    Flags:     0x00001043\n"
            "    IPv4:      10.0.0.1\n    IPv4:      10.0.0.2\n    IPv6:      N/A\n"
            "    Loopback:  No\n    Multicast: Yes\n    Admin Up:  Yes\n    Running:   Yes\n"
            "    EthTool:   PHC -1, rx_filters 0, so_timestamping 18, tx_types 0\n"
            "               SOF_TIMESTAMPING_TX_SOFTWARE\n"
            "               SOF_TIMESTAMPING_SOFTWARE\n");
  // With no timestamping bits the name list prints "None", and with only the loopback flag set the
  // adapter shows as not up.
  rec.timestampingInfo = TimestampingInfo{};
  rec.flags = IFF_LOOPBACK;
  const std::string none = Capture([&](FILE* f) { PrintAdapter(rec, f); });
  EXPECT_NE(none.find("    Loopback:  Yes\n"), std::string::npos);
  EXPECT_NE(none.find("    Admin Up:  No\n"), std::string::npos);
  EXPECT_NE(none.find("tx_types 0\n               None\n"), std::string::npos);
}

class PhcListing : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvphcXXXXXX";
    root_ = mkdtemp(tmpl);
    // Every path the listing builds is prefixed with root_, which is why root_ appears in the
    // expected text; TearDown resets the prefix to "" before deleting the folder.
    paths::SetRootForTests(root_);
  }
  void TearDown() override {
    paths::SetRootForTests("");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void Write(const std::string& rel, const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(root_ + rel).parent_path(), ec);
    std::ofstream(root_ + rel) << text;
  }
  std::string root_;
};

TEST_F(PhcListing, NamesAndDevices) {
  // With no PHCs under the root, only the closing message is printed.
  EXPECT_EQ(Capture(PrintPhcs), "No readable PHCs discovered.\n\n");
  Write("/sys/class/ptp/ptp0/clock_name", "virtual PHC\nsecond line\n");
  Write("/sys/class/ptp/ptp3/clock_name", "");
  Write("/dev/ptp3", "not a clock");
  // Each PHC is numbered one above its ptpN index, and only the first line of clock_name is shown,
  // or "empty". ptp0 has no device file and gets no device line, while ptp3's device is a plain
  // file whose read fails with EINVAL. Neither counts as readable.
  const std::string out = Capture(PrintPhcs);
  EXPECT_EQ(out, "\nPHC 1: " + root_ + "/sys/class/ptp/ptp0/clock_name: virtual PHC\n"
                 "\nPHC 4: " + root_ + "/sys/class/ptp/ptp3/clock_name: empty\n"
                 "       " + root_ + "/dev/ptp3 not readable: Error Invalid argument\n"
                 "No readable PHCs discovered.\n\n");
}

}  // namespace
