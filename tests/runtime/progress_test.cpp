/*
 * Tests ProgressCallback: how nested sub_task ranges map a reported fraction, how the interval
 * throttles reports, and how a stop answer, the process-wide interruption flag or a throwing user
 * function ends a report. A Recorder stores each report that gets through to the user function and
 * supplies the answer it gives back. ClearInterruption lowers InterruptSignalHandler::interrupted
 * when it leaves scope, so a test that raises the flag leaves it down for the next one. Every
 * cancellation is expected as KeyboardInterruptException with the message "Cancel requested.".
 */
#include "runtime/progress.hpp"

#include "runtime/interrupt.hpp"
#include "test_util.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Records every report that reaches the user function.
struct Recorder {
  // Fraction and text of each report that got past the throttle, in call order.
  std::vector<std::pair<double, std::string>> calls;
  // What the user function returns; true asks the report to cancel.
  bool answer = false;

  // The lambda captures this, so the Recorder must outlive the callback it returns. An interval of
  // 0 lets every report through.
  ProgressCallback make(std::int64_t interval) {
    ProgressCallback progress([this](double f, const std::string& text) {
      calls.emplace_back(f, text);
      return answer;
    });
    progress.set_interval(interval);
    return progress;
  }
};

// Clears the interruption flag whatever the test does.
struct ClearInterruption {
  ~ClearInterruption() { InterruptSignalHandler::interrupted = false; }
};

TEST(ProgressCallback, MapsFractionsThroughNestedRanges) {
  Recorder rec;
  ProgressCallback progress = rec.make(0);
  progress(0.5, "top");
  {
    // Inside sub_task(0.5, 1.0) a fraction f is reported as 0.5 + 0.5 * f, so 0.5 becomes 0.75;
    // closing the range restores the mapping before it.
    auto outer = progress.sub_task(0.5, 1.0);
    progress(0.5, "outer");
    {
      // A nested range lies inside the enclosing one: 0.5 maps to 0.25 of the outer range, which
      // is 0.625 overall, and 1.0 maps to 0.5 of it, which is 0.75.
      auto inner = progress.sub_task(0.0, 0.5);
      progress(0.5, "inner");
      progress(1.0, "inner end");
    }
    progress(0.0, "outer again");
  }
  progress(0.25, "top again");
  const std::vector<std::pair<double, std::string>> expected{
      {0.5, "top"}, {0.75, "outer"}, {0.625, "inner"}, {0.75, "inner end"}, {0.5, "outer again"}, {0.25, "top again"}};
  EXPECT_EQ(rec.calls, expected);
}

TEST(ProgressCallback, ThrottlesByInterval) {
  Recorder rec;
  // The default interval counts from construction: early reports are swallowed.
  ProgressCallback progress = rec.make(1000);
  EXPECT_EQ(progress.interval(), 1000);
  progress(0.1, "a");
  progress(0.2, "b");
  EXPECT_TRUE(rec.calls.empty());

  // One millisecond has passed after the 5 ms sleep, so "c" is delivered, and delivering it
  // restarts the interval.
  progress.set_interval(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  progress(0.3, "c");
  progress.set_interval(3600 * 1000);
  progress(0.4, "d");  // within the hour that restarted at "c"
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].second, "c");

  // A negative interval throttles nothing, as 0 does, so "e" and "f" both arrive and the count
  // reaches 3.
  progress.set_interval(-5);
  progress(0.5, "e");
  progress(0.6, "f");
  EXPECT_EQ(rec.calls.size(), 3u);
}

TEST(ProgressCallback, FreshCallbackHasTheDefaultInterval) {
  ProgressCallback progress;
  EXPECT_EQ(progress.interval(), 1000);
  // With no user function set, a report has nowhere to go and returns without throwing.
  EXPECT_NO_THROW(progress(0.5, "nobody listens"));
}

TEST(ProgressCallback, StopAnswerCancelsAfterTheCallbackRan) {
  ClearInterruption clear;
  Recorder rec;
  rec.answer = true;
  ProgressCallback progress = rec.make(0);
  // The user function is called first, and its true answer then turns into the exception.
  EXPECT_THROW_MSG(progress(0.5, "x"), KeyboardInterruptException, "Cancel requested.");
  EXPECT_EQ(rec.calls.size(), 1u);
  // A stop answer does not raise the process-wide flag.
  EXPECT_FALSE(InterruptSignalHandler::interrupted);
}

TEST(ProgressCallback, InterruptionCancelsWithOrWithoutCallback) {
  ClearInterruption clear;
  InterruptSignalHandler::interrupted = true;
  // Once the flag is up, even a callback with no user function throws.
  ProgressCallback silent;
  EXPECT_THROW_MSG(silent(0.5, "x"), KeyboardInterruptException, "Cancel requested.");

  Recorder rec;
  ProgressCallback throttled = rec.make(3600 * 1000);  // within the interval: still checked
  EXPECT_THROW_MSG(throttled(0.5, "x"), KeyboardInterruptException, "Cancel requested.");
  // The interrupt check comes before the throttle, and the user function is never reached.
  EXPECT_TRUE(rec.calls.empty());
}

TEST(ProgressCallback, CallbackExceptionPassesThroughUnchanged) {
  struct Custom : std::logic_error {
    using std::logic_error::logic_error;
  };
  ProgressCallback progress([](double, const std::string&) -> bool { throw Custom("from the callback"); });
  progress.set_interval(0);
  // The user function's own exception type and message arrive unchanged, not turned into
  // KeyboardInterruptException.
  EXPECT_THROW_MSG(progress(0.5, "x"), Custom, "from the callback");
}

TEST(ProgressCallback, CallbackMayReplaceOrRemoveItselfWhileItRuns) {
  // Both ways a user function can change itself are checked: removing it and replacing it.
  for (const bool remove : {true, false}) {
    ProgressCallback progress;
    progress.set_interval(0);
    std::vector<std::string> seen;
    // The captured text lives in the function object that the call destroys: it is read after.
    progress.set_callback([&progress, &seen, remove, text = std::string(64, 'x')](double, const std::string&) {
      if (remove)
        progress.set_callback({});
      else
        progress.set_callback([&seen](double, const std::string&) { return seen.emplace_back("new"), false; });
      seen.push_back(text);
      return false;
    });
    // The first report runs the original function. The second reaches the replacement, or nothing
    // when the function was removed, so "new" appears only when it was replaced.
    progress(0.5, "x");
    progress(0.6, "x");
    std::vector<std::string> expected{std::string(64, 'x')};
    if (!remove) expected.emplace_back("new");
    EXPECT_EQ(seen, expected);
  }
}

}  // namespace
