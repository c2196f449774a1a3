#include <signal.h>

#include <csignal>
#include <ostream>
#include <string>

#include "interruptible.hpp"
#include "test_util.hpp"

namespace {

// Ctrl-Cs that reached the program's own handler.
int program_heard = 0;
void program_handler(int) { ++program_heard; }

// Ctrl-C is simulated by raising SIGINT from inside the engine call: it reaches our handler
// only if the call armed it. This thread plays the interpreter's main thread.
class InterruptibleCall : public PlaysTheMainThread<program_handler> {
 protected:
  void SetUp() override {
    PlaysTheMainThread::SetUp();
    program_heard = 0;
  }

  static bool handler_restored() { return installed_sigint_handler() == program_handler; }
};

TEST_F(InterruptibleCall, CtrlCDuringACallThatReturnsRaises) {
  EXPECT_THROW_MSG(interruptible_call([] {
                     std::raise(SIGINT);
                     return 1;
                   }),
                   KeyboardInterruptException, "Process interrupted by user.");
  EXPECT_TRUE(handler_restored());
  EXPECT_THROW_MSG(interruptible_call([] { std::raise(SIGINT); }), KeyboardInterruptException,
                   "Process interrupted by user.");
  EXPECT_EQ(program_heard, 0);  // the raise was its report
}

TEST_F(InterruptibleCall, SamplingKeepsWhatItDrew) {
  const std::string drawn = sampling_call(
      [] {
        std::raise(SIGINT);
        return std::string("|1,0>");
      },
      [](const std::string&) { return false; });
  EXPECT_EQ(drawn, "|1,0>");
  EXPECT_TRUE(handler_restored());
  EXPECT_EQ(program_heard, 1);  // no poll stopped the draw for it: the program hears it
}

// A look of the run acts on the Ctrl-C (a block dropped for it), yet the result comes out whole:
// the program hears it; cut short, the result alone reports it.
TEST_F(InterruptibleCall, ACtrlCThatLeftTheResultWholeReachesTheProgram) {
  for (const bool whole : {true, false}) {
    program_heard = 0;
    const int drawn = sampling_call(
        [] {
          std::raise(SIGINT);
          EXPECT_TRUE(InterruptSignalHandler::stop_requested());  // acted on
          return 3;
        },
        [whole](int) { return whole; });
    EXPECT_EQ(drawn, 3);
    EXPECT_EQ(program_heard, whole ? 1 : 0) << whole;
  }
}

// A sampling call nested in another's callback, one Ctrl-C while it runs: a look of the inner
// call, or of the outer run's worker meanwhile, may act on it, and each call's result is whole or
// short. A short result that acted on it reports it; the program hears it once exactly when no
// call did.
struct NestedCase {
  const char* name;
  bool inner_acts, inner_whole, outer_acts, outer_whole;
  int heard;
  friend void PrintTo(const NestedCase& c, std::ostream* os) { *os << c.name; }
};

class NestedSamplingCalls : public InterruptibleCall, public ::testing::WithParamInterface<NestedCase> {};

TEST_P(NestedSamplingCalls, OneCtrlCIsReportedOnce) {
  const NestedCase c = GetParam();
  sampling_call(
      [&] {
        const InterruptSignalHandler::RunStop outer_run;  // what the outer run's workers hear
        return sampling_call(
            [&] {
              std::raise(SIGINT);
              if (c.inner_acts) {
                EXPECT_TRUE(InterruptSignalHandler::stop_requested());
              }
              if (c.outer_acts) {
                const InterruptSignalHandler::RunStopScope worker(outer_run);
                EXPECT_TRUE(InterruptSignalHandler::stop_requested());
              }
              return 0;
            },
            [&](int) { return c.inner_whole; });
      },
      [&](int) { return c.outer_whole; });
  EXPECT_EQ(program_heard, c.heard);
}

INSTANTIATE_TEST_SUITE_P(
    InterruptibleCall, NestedSamplingCalls,
    ::testing::Values(NestedCase{"InnerShortOuterWhole", true, false, false, true, 0},
                      NestedCase{"OuterActedMeanwhileInnerWholeOuterShort", false, true, true, false, 0},
                      NestedCase{"BothActedInnerWholeOuterShort", true, true, true, false, 0},
                      NestedCase{"BothShort", true, false, true, false, 0},
                      NestedCase{"BothActedBothWhole", true, true, true, true, 1},
                      NestedCase{"NoneActed", false, true, false, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InterruptibleCall, AStaleFlagIsClearedFirst) {
  InterruptSignalHandler::interrupted = true;
  EXPECT_EQ(interruptible_call([] { return 7; }), 7);
}

TEST_F(InterruptibleCall, EngineErrorsPassThroughAndRestore) {
  EXPECT_THROW_MSG(interruptible_call([]() -> int { throw KeyboardInterruptException("Cancel requested."); }),
                   KeyboardInterruptException, "Cancel requested.");
  EXPECT_TRUE(handler_restored());
}

}  // namespace
