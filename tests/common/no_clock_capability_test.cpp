// The test programs must not be able to change this machine's clock: a write of the kernel's
// current frequency (a no-op if it went through) has to be refused.
#include <gtest/gtest.h>
#include <sys/timex.h>

#include <cerrno>
#include <ctime>

TEST(NoClockCapability, TestProgramsCannotAdjustTheMachineClock) {
  timex read{};
  ASSERT_GE(clock_adjtime(CLOCK_REALTIME, &read), 0);
  timex write{};
  write.modes = ADJ_FREQUENCY;
  write.freq = read.freq;
  errno = 0;
  EXPECT_EQ(clock_adjtime(CLOCK_REALTIME, &write), -1);
  EXPECT_EQ(errno, EPERM);
}
