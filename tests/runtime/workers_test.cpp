#include "runtime/workers.hpp"

#include "runtime/interrupt.hpp"
#include "runtime/rng.hpp"
#include "test_util.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Clears the interruption flag whatever the test does.
struct ClearInterruption {
  ~ClearInterruption() { InterruptSignalHandler::interrupted = false; }
};

TEST(RunWorkers, EachWorkerRunsOnceWithItsSeedInWorkerOrder) {
  RNG::set_seed(42);
  std::vector<std::uint32_t> expected(4);
  for (auto& s : expected) s = RNG::task_seed();
  RNG::set_seed(42);
  std::vector<std::uint32_t> seen(4, 0);
  std::vector<int> runs(4, 0);
  run_workers(4, [&](std::size_t i, std::uint32_t seed) { seen[i] = seed, ++runs[i]; }, [] {}, std::nullopt);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(runs, std::vector<int>(4, 1));
}

TEST(RunWorkers, RethrowsTheFirstFailureInWorkerOrderOnceAllHaveEnded) {
  std::atomic<int> ended{0};
  const auto work = [&](std::size_t i, std::uint32_t) {
    struct Count {
      std::atomic<int>& n;
      ~Count() { ++n; }
    } count{ended};
    if (i == 1) {
      std::this_thread::sleep_for(20ms);  // fails after worker 2 in time, before it in order
      throw std::runtime_error("worker 1");
    }
    if (i == 2) throw std::runtime_error("worker 2");
    std::this_thread::sleep_for(40ms);
  };
  EXPECT_THROW_MSG(run_workers(4, work, [] {}, std::nullopt), std::runtime_error, "worker 1");
  EXPECT_EQ(ended.load(), 4);
}

TEST(RunWorkers, AFailingWatchStopsAndJoinsEveryWorkerBeforeRethrowing) {
  std::atomic<bool> stop{false};
  std::atomic<int> ended{0};
  const auto work = [&](std::size_t, std::uint32_t) {
    while (!stop.load()) std::this_thread::sleep_for(1ms);
    ++ended;
  };
  WorkerWatch watch{1000ms, [] { throw std::invalid_argument("from the callback"); }, [] { return true; },
                    [] { return false; }};
  EXPECT_THROW_MSG(run_workers(3, work, [&] { stop = true; }, watch), std::invalid_argument, "from the callback");
  EXPECT_EQ(ended.load(), 3);
}

TEST(RunWorkers, AStopAnswerRaisesTheInterruptionFlagAndEndsTheWatch) {
  ClearInterruption clear;
  InterruptSignalHandler::interrupted = false;
  std::atomic<bool> stop{false};
  int starts = 0, reports = 0;
  const auto work = [&](std::size_t, std::uint32_t) {
    while (!stop.load() && !InterruptSignalHandler::interrupted.load()) std::this_thread::sleep_for(1ms);
  };
  WorkerWatch watch{1ms, [&] { ++starts; }, [] { return true; }, [&] { return ++reports == 3; }};
  run_workers(2, work, [&] { stop = true; }, watch);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(reports, 3);
  EXPECT_TRUE(InterruptSignalHandler::interrupted.load());
  EXPECT_FALSE(stop.load());  // a stop answer is no failure
}

// A watch whose job never looks done still ends when every worker has ended, with or without a wait.
class RunWorkersInterval : public ::testing::TestWithParam<int> {};

TEST_P(RunWorkersInterval, TheWatchEndsWhenEveryWorkerHasEnded) {
  ClearInterruption clear;
  InterruptSignalHandler::interrupted = false;
  WorkerWatch watch{std::chrono::milliseconds(GetParam()), [] {}, [] { return true; }, [] { return false; }};
  EXPECT_THROW_MSG(
      run_workers(2, [](std::size_t, std::uint32_t) { throw std::runtime_error("failed"); }, [] {}, watch),
      std::runtime_error, "failed");
  EXPECT_FALSE(InterruptSignalHandler::interrupted.load());
}

INSTANTIATE_TEST_SUITE_P(Intervals, RunWorkersInterval, ::testing::Values(0, 5, 1000000),
                         [](const auto& info) { return "ms_" + std::to_string(info.param); });

}  // namespace
