/*
 * Checks the CPU affinity helpers. CpuListText turns a set into range text, ComputeCpuSets splits
 * processors among general, PTP and I/O groups that AffinityLines describes, and AffinityGroup
 * maps a thread name to a group letter. ChangeAffinity then runs against live named threads while
 * the global parms are changed and later restored, and the test checks which threads end up pinned
 * and what is logged.
 */
#include "daemon/affinity.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <initializer_list>
#include <thread>

#include "../timecheck/log_capture.h"

#include "config/conf_load.h"

namespace {

CpuSet Set(std::initializer_list<int> cpus) {
  CpuSet s;
  for (int c : cpus) s.set(size_t(c));
  return s;
}

TEST(Affinity, CpuListTexts) {
  const struct {
    CpuSet set;
    const char* text;
  } cases[] = {
      {Set({}), "None"},          {Set({0}), "0"},           {Set({0, 1, 2, 3, 6}), "0-3,6"},
      {Set({1, 3, 5}), "1,3,5"},  {Set({0, 1}), "0-1"},      {Set({2, 3, 4, 8, 9, 1023}), "2-4,8-9,1023"},
  };
  // Consecutive CPUs merge into a-b ranges, even a run of two, and an empty set prints None.
  for (const auto& c : cases) EXPECT_EQ(CpuListText(c.set), c.text);
}

// With affinity on, the processors split evenly into three groups, except that two processors give
// only general and PTP lines. With affinity off, one line covers every processor.
TEST(Affinity, LayoutsAndTheirLines) {
  const struct {
    int processors;
    bool setAffinity;
    std::vector<std::string> lines;
  } cases[] = {
      {6, true,
       {"CPU 0-1 dedicated to general tasks", "CPU 2-3 dedicated to PTP processing",
        "CPU 4-5 dedicated to IO processing"}},
      {2, true, {"CPU 0 dedicated to general tasks", "CPU 1 dedicated to PTP processing"}},
      {2, false, {"CPU 0-1 dedicated to all tasks"}},
      {6, false, {"CPU 0-5 dedicated to all tasks"}},
      {3, true,
       {"CPU 0 dedicated to general tasks", "CPU 1 dedicated to PTP processing",
        "CPU 2 dedicated to IO processing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.processors);
    Parms p;
    ComputeCpuSets(p, c.setAffinity, c.processors);
    EXPECT_EQ(AffinityLines(p.cpuGeneral, p.cpuPtp, p.cpuIo), c.lines);
  }
  // PTP sharing the I/O CPUs is said once.
  EXPECT_EQ(AffinityLines(Set({0}), Set({1, 2}), Set({1, 2})),
            (std::vector<std::string>{"CPU 0 dedicated to general tasks",
                                      "CPU 1-2 dedicated to IO processing"}));
}

TEST(Affinity, ThreadGroups) {
  // Names match exactly, case included: general threads give 'g', the PTP handler 'p' and the
  // other handlers 'i'. Any other name gives 0, a longer name starting with a known one included.
  for (const char* g : {"Main", "Signal Thread", "RTAlerts"}) EXPECT_EQ(AffinityGroup(g), 'g') << g;
  EXPECT_EQ(AffinityGroup("PTP Handler"), 'p');
  for (const char* i : {"QV2 Handler", "TCP Handler", "NTP Handler"}) EXPECT_EQ(AffinityGroup(i), 'i') << i;
  for (const char* n : {"qvsyncd", "ptp handler", "", "Mainly"}) EXPECT_EQ(AffinityGroup(n), 0) << n;
}

// A thread with one of the daemon's names that waits until told to end.
class NamedThread {
 public:
  explicit NamedThread(const char* name)
      : thread_([this] {
          while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }) {
    // The name is set right after the thread starts, before any test code looks the thread up by
    // name.
    pthread_setname_np(thread_.native_handle(), name);
  }
  ~NamedThread() {
    stop_ = true;
    thread_.join();
  }
  // Returns an empty set if the mask cannot be read.
  CpuSet Allowed() {
    cpu_set_t mask;
    CpuSet out;
    if (pthread_getaffinity_np(thread_.native_handle(), sizeof mask, &mask) == 0)
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mask)) out.set(size_t(c));
    return out;
  }

 private:
  // Declared before thread_, so stop_ is initialised before the thread's loop first reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Affinity, UnusableCpusAreLoggedAndTheOtherThreadsStillPinned) {
  LogCapture log(kLogTrace);
  NamedThread ptp("PTP Handler"), io("QV2 Handler"), other("helper");
  const CpuSet before = other.Allowed();
  const int savedCount = parms.processorCount;
  const CpuSet savedGeneral = parms.cpuGeneral, savedPtp = parms.cpuPtp, savedIo = parms.cpuIo;
  parms.processorCount = 2;
  parms.cpuGeneral = Set({0});
  parms.cpuIo = Set({0});
  // CPU 1000 makes pinning the PTP thread fail with EINVAL, and the failure is logged with its
  // error text. The I/O thread is still pinned to CPU 0, the unnamed thread keeps its mask, and
  // the layout lines are logged.
  parms.cpuPtp = Set({1000});  // beyond any CPU this machine has: EINVAL
  ChangeAffinity();
  EXPECT_EQ(io.Allowed(), Set({0}));
  EXPECT_EQ(other.Allowed(), before);
  EXPECT_TRUE(log.Has("Could not pin PTP Handler to CPU 1000; Invalid argument")) << log.Text();
  EXPECT_TRUE(log.Has("CPU 0 dedicated to general tasks")) << log.Text();
  EXPECT_TRUE(log.Has("CPU 1000 dedicated to PTP processing")) << log.Text();
  parms.processorCount = savedCount;
  parms.cpuGeneral = savedGeneral;
  parms.cpuPtp = savedPtp;
  parms.cpuIo = savedIo;
}

}  // namespace
