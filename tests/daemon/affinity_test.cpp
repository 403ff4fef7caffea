#include "daemon/affinity.h"

#include <gtest/gtest.h>

#include <initializer_list>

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
  for (const auto& c : cases) EXPECT_EQ(CpuListText(c.set), c.text);
}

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
  for (const char* g : {"Main", "Signal Thread", "RTAlerts"}) EXPECT_EQ(AffinityGroup(g), 'g') << g;
  EXPECT_EQ(AffinityGroup("PTP Handler"), 'p');
  for (const char* i : {"QV2 Handler", "TCP Handler", "NTP Handler"}) EXPECT_EQ(AffinityGroup(i), 'i') << i;
  for (const char* n : {"qvsyncd", "ptp handler", "", "Mainly"}) EXPECT_EQ(AffinityGroup(n), 0) << n;
}

}  // namespace
