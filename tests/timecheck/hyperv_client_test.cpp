/*
 * Tests the Hyper-V time source. FindHyperVDevice picks the PTP device whose clock_name names
 * Hyper-V, and TakeSamplesHyperV turns PTP_SYS_OFFSET readings into time samples. SetUp installs
 * ScriptedDeviceClock as the global clock and keeps a raw pointer to it; TearDown puts the kernel
 * clock back. AddDevice fakes the sysfs clock_name file and the device node under the test paths.
 * The scripted triples fix each sample's delta at 2 µs and its latency at 1 µs, so exact sample
 * fields can be checked.
 */
#include "timecheck/hyperv_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/paths.h"
#include "common/sim_clock.h"
#include "log_capture.h"
#include "timecheck/ntp_packet.h"

namespace {

// A fixed wall time in nanoseconds that all scripted readings start from.
constexpr int64_t kNow = 1773057600LL * 1000000000LL;

// A clock whose PTP device answers a script: each reading 2 µs ahead of the middle of a 1 µs
// window, or a failure.
class ScriptedDeviceClock final : public Clock {
 public:
  int64_t RealtimeNs() override { return kNow; }
  int Adjtime(struct timex*) override { return 0; }
  int64_t FromKernelRealtime(int64_t ns) override { return ns; }
  std::string Describe() const override { return "scripted"; }
  // Records each requested count. Readings are spaced 10 µs apart.
  int PtpSysOffset(int, unsigned n, std::vector<PtpSysOffsetTriple>* out) override {
    asked.push_back(n);
    out->clear();
    // On a scripted error, the failure is returned with no readings.
    if (error != 0) return error;
    for (unsigned i = 0; i < n; ++i) {
      const int64_t t1 = kNow + int64_t(i) * 10000;
      // System time before, the device time 2 µs past the window's midpoint (t1 + 500), and system
      // time 1 µs after the start.
      out->push_back({t1, t1 + 500 + 2000, t1 + 1000});
    }
    return 0;
  }
  int error = 0;
  std::vector<unsigned> asked;
};

class HyperVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto clock = std::make_unique<ScriptedDeviceClock>();
    device_ = clock.get();
    InstallClock(std::move(clock));
  }
  // Restores a real clock so later tests do not run against the scripted one.
  void TearDown() override { InstallClock(MakeKernelClock()); }

  // A device N with this clock name (and its node as a plain file).
  void AddDevice(int n, const std::string& name) {
    const std::string dir = paths::SysClassPtp() + "ptp" + std::to_string(n);
    // Creates the sysfs directory and the /dev directory under the test root.
    ASSERT_EQ(system(("mkdir -p " + dir + " " + paths::Under("/dev")).c_str()), 0);
    std::ofstream(dir + "/clock_name") << name << "\n";
    // The node is an empty plain file. Opening it succeeds, but a kernel ioctl on it fails.
    std::ofstream(paths::DevPtp(n)).flush();
  }

  TimesourceEntry Entry(uint8_t samples) {
    TimesourceEntry e;
    e.serverName = "hyperv";
    e.address = "127.0.0.1";
    e.protocol = kProtoHyperV;
    e.samples = samples;
    e.valid = true;
    return e;
  }

  LogCapture log_{kLogDebug};
  ScriptedDeviceClock* device_ = nullptr;
  TimeCheckContext ctx_;
};

TEST_F(HyperVTest, OneSamplePerReadingAtMostTwentyFive) {
  AddDevice(0, "ptp_kvm");
  AddDevice(4, "HYPERV");
  // The device named "ptp_kvm" is skipped. The "HYPERV" device matches, as "hyperv" does in the
  // next test.
  EXPECT_EQ(FindHyperVDevice(), 4);
  const struct {
    uint8_t samples;
    unsigned asked;
  } cases[] = {{32, 25}, {25, 25}, {3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.samples));
    device_->asked.clear();
    SampleList samples;
    ASSERT_EQ(TakeSamplesHyperV(ctx_, Entry(c.samples), samples), rc::kOk);
    EXPECT_EQ(device_->asked, std::vector<unsigned>{c.asked});
    ASSERT_EQ(samples.size(), c.asked);
    const TimeSample& s = samples.back();
    EXPECT_EQ(s.delta, 2000);
    EXPECT_EQ(s.latency, 1000);
    EXPECT_EQ(s.protocol, kProtoHyperV);
    EXPECT_EQ(s.stratum, 4);
    EXPECT_EQ(s.leap, 0);
    EXPECT_EQ(s.precision, -24);
    EXPECT_EQ(s.refId, 0x7F000001u);
    EXPECT_EQ(s.takenByClient, 0);
    // All three timestamps are the midpoint of the last reading's window: its t1 plus 500 ns.
    const uint64_t mid = NtpFromNs(kNow + int64_t(c.asked - 1) * 10000 + 500);
    EXPECT_EQ(s.localTransmit, mid);
    EXPECT_EQ(s.serverTransmit, mid);
    EXPECT_EQ(s.serverReceive, mid);
  }
  EXPECT_TRUE(log_.Has("Time sample from hyperv (127.0.0.1) using HyperV (Auth N/A); delta "
                       "+0.000002000 seconds, latency 0.000001, leap None"))
      << log_.Text();
}

TEST_F(HyperVTest, MissingDeviceAndFailedReadingGive20009) {
  SampleList samples;
  AddDevice(2, "ptp_kvm");
  // Device 15 lies outside the range searched, so no device is found and the clock is never asked.
  AddDevice(15, "hyperv");  // beyond the devices searched
  EXPECT_EQ(TakeSamplesHyperV(ctx_, Entry(4), samples), rc::kNoHyperVDevice);
  EXPECT_TRUE(log_.Has("No Hyper-V pseudo-device found"));
  EXPECT_TRUE(device_->asked.empty());

  AddDevice(14, "hyperv");
  device_->error = ENOTTY;
  EXPECT_EQ(TakeSamplesHyperV(ctx_, Entry(4), samples), rc::kNoHyperVDevice);
  EXPECT_TRUE(log_.Has("PTP_SYS_OFFSET failed with " + paths::DevPtp(14))) << log_.Text();

  device_->error = 0;
  // Removing the node makes the open fail even though clock_name still matches.
  ASSERT_EQ(unlink(paths::DevPtp(14).c_str()), 0);
  EXPECT_EQ(TakeSamplesHyperV(ctx_, Entry(4), samples), rc::kNoHyperVDevice);
  EXPECT_TRUE(log_.Has("Could not open " + paths::DevPtp(14))) << log_.Text();
  EXPECT_TRUE(samples.empty());
}

TEST_F(HyperVTest, KernelReadingOfAPlainFileFailsAndTheSimulatedDeviceKeepsItsOffset) {
  AddDevice(1, "hyperv");
  SampleList samples;
  // With the kernel clock, the ioctl on the plain-file node fails.
  InstallClock(MakeKernelClock());
  EXPECT_EQ(TakeSamplesHyperV(ctx_, Entry(2), samples), rc::kNoHyperVDevice);

  std::string error;
  // The simulated clock's Hyper-V device runs 0.5 s ahead, so every sample's delta comes out near
  // 5e8 ns.
  std::unique_ptr<Clock> sim = MakeClock("sim:offset=0,freq=0,hyperv=0.5", &error);
  ASSERT_NE(sim, nullptr) << error;
  EXPECT_NE(sim->Describe().find("Hyper-V device at +0.500000 s"), std::string::npos);
  InstallClock(std::move(sim));
  ASSERT_EQ(TakeSamplesHyperV(ctx_, Entry(5), samples), rc::kOk);
  ASSERT_EQ(samples.size(), 5u);
  for (const TimeSample& s : samples) {
    EXPECT_NEAR(double(s.delta), 5e8, 1e6);
    EXPECT_GE(s.latency, 0);
  }
  // A value that is not a number is rejected, and no clock is made.
  EXPECT_EQ(MakeClock("sim:offset=0,hyperv=x", &error), nullptr);
}

}  // namespace
