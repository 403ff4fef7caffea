#include "timecheck/ptp_frequency.h"

#include <gtest/gtest.h>

#include "config/parms.h"
#include "config/state_file.h"
#include "timecheck/sim_env.h"

namespace {

// An engine that comes up (or not) when started.
struct Engine {
  static bool comesUp, running;
  static int starts, stops;
  static void Start() {
    ++starts;
    running = comesUp;
  }
  static void Stop() {
    ++stops;
    running = false;
  }
  static bool Running() { return running; }
};
bool Engine::comesUp = false, Engine::running = false;
int Engine::starts = 0, Engine::stops = 0;
const PtpEngineControl kEngine{Engine::Start, Engine::Stop, Engine::Running};

// The clock keeps the frequency the time checks learnt unless a PTP engine really disciplines
// it (its port became a slave); starting an engine that finds no master, a reload, or stopping
// an engine that never had a master leaves it be.
TEST(PtpFrequency, AppliedOnlyWhileTheEngineReallyDisciplines) {
  struct Case {
    const char* name;
    bool comesUp, becomesSlave, stop;
    double expectedPpb;
    int starts, stops;
  } cases[] = {
      {"start: engine does not come up", false, false, false, 10000, 1, 0},
      {"start: engine comes up, no master", true, false, false, 10000, 1, 0},
      {"start: engine comes up and follows a master", true, true, false, -3000, 1, 0},
      {"stop: engine followed a master", true, true, true, 10000, 1, 1},
      {"stop: engine ran without a master", true, false, true, 10000, 1, 1},
      {"stop: engine never ran", false, false, true, 10000, 1, 0},
  };
  bool savedTestMode = parms.testModeEnabled;
  parms.testModeEnabled = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimEnv env;
    state.clockFrequencyNTP = 10000;  // learnt by the time checks: the clock runs on it
    state.clockFrequencyPTP = -3000;  // left by an earlier PTP run
    systemClock.SetFrequency(state.clockFrequencyNTP);
    Engine::running = false;
    Engine::comesUp = c.comesUp;
    Engine::starts = Engine::stops = 0;
    EXPECT_EQ(StartPtpEngine(kEngine), c.comesUp);
    if (c.becomesSlave) {
      PtpServoTakesFrequency();
      PtpServoTakesFrequency();  // a second slave period applies nothing new
    }
    if (c.stop) StopPtpEngine(kEngine);
    EXPECT_NEAR(systemClock.GetFrequency(), c.expectedPpb, 0.02);
    EXPECT_NEAR(env.sim().TrueFrequencyPpm(), c.expectedPpb / 1000, 1e-4);
    EXPECT_EQ(Engine::starts, c.starts);
    EXPECT_EQ(Engine::stops, c.stops);
  }
  parms.testModeEnabled = savedTestMode;
}

}  // namespace
