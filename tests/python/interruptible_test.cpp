#include <signal.h>

#include <csignal>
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
