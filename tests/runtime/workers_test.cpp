#include "runtime/workers.hpp"

#include "runtime/interrupt.hpp"
#include "runtime/memory.hpp"
#include "runtime/parallel.hpp"
#include "runtime/rng.hpp"
#include "test_util.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <new>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The time limit of a fork's child, in seconds: instrumented code runs several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr unsigned child_alarm = 40;
#else
constexpr unsigned child_alarm = 10;
#endif

// Clears the interruption flag whatever the test does.
struct ClearInterruption {
  ~ClearInterruption() { InterruptSignalHandler::interrupted = false; }
};

TEST(RunWorkers, EachWorkerRunsOnce) {
  std::vector<int> runs(4, 0);
  run_workers(4, [&](std::size_t i) { ++runs[i]; }, [] {}, std::nullopt);
  EXPECT_EQ(runs, std::vector<int>(4, 1));
}

// Waits until `done` holds, at most ten seconds: a fault fails the test rather than hanging it.
template <class Done>
bool wait_for(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Worker 0 asks for two more while it runs, then for more than the cap; each runs once.
class RunWorkersDemand : public ::testing::TestWithParam<int> {};

TEST_P(RunWorkersDemand, WorkersAskedForWhileTheRunGoesOnStartUpToTheCap) {
  ClearInterruption clear;
  InterruptSignalHandler::interrupted = false;
  WorkerDemand demand(1, 4);
  std::vector<std::atomic<int>> runs(4);
  std::atomic<bool> grew{false};
  const auto work = [&](std::size_t i) {
    ++runs[i];
    if (i != 0) return;
    demand.ask(3);
    grew = wait_for([&] { return runs[1].load() + runs[2].load() == 2; });
    demand.ask(100);
    demand.ask(2);  // fewer than asked before: nothing changes
    grew = grew && wait_for([&] { return runs[3].load() == 1; });
  };
  std::optional<WorkerWatch> watch;
  if (GetParam() >= 0) watch = WorkerWatch{std::chrono::milliseconds(GetParam()), [] {}, [] { return false; }};
  run_workers(demand, work, [] {}, watch);
  EXPECT_TRUE(grew.load());
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
  EXPECT_EQ(demand.started(), 4u);
}

// Without a watch, with reports between waits and with reports at once.
INSTANTIATE_TEST_SUITE_P(Watches, RunWorkersDemand, ::testing::Values(-1, 0, 1000),
                         [](const auto& info) {
                           return info.param < 0 ? std::string("no_watch") : "ms_" + std::to_string(info.param);
                         });

// A worker that the system refuses to start does not fail the run: the workers that started, or
// the calling thread where none did, do its work.
TEST(RunWorkers, AWorkerThatCannotStartLeavesTheWorkToThoseThatRun) {
  // The second start is refused: the first worker does the work alone and the run ends whole.
  WorkerDemand demand(1, 2);
  std::atomic<int> blocks{0};
  {
    const ThreadStartFailure failure(1);
    run_workers(
        demand,
        [&](std::size_t) {
          demand.ask(2);
          wait_for([&] { return failure.happened(); });  // still running when the start is refused
          while (blocks < 100) ++blocks;
        },
        [] {}, std::nullopt);
    EXPECT_TRUE(failure.happened());
  }
  EXPECT_EQ(blocks.load(), 100);
  EXPECT_EQ(demand.started(), 1u);
  // Not one starts: the calling thread does the work.
  blocks = 0;
  WorkerDemand alone(2, 2);
  const ThreadStartFailure first(0);
  std::vector<std::thread::id> threads;
  run_workers(
      alone,
      [&](std::size_t) {
        threads.push_back(std::this_thread::get_id());
        while (blocks < 100) ++blocks;
      },
      [] {}, std::nullopt);
  EXPECT_TRUE(first.happened());
  EXPECT_EQ(threads, std::vector<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(blocks.load(), 100);
}

// Under an address-space limit that leaves no room for a worker's stack, the calling thread does
// worker 0's work itself; its watch reports between the blocks, and a stop answer ends the work
// there. Without a stop, every block is drawn, as by workers.
TEST(RunWorkers, WhereNoWorkerFitsTheCallingThreadWorksAndWatchesBetweenBlocks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer reserves address space of its own";
#endif
  const AddressSpaceHeadroom cap(std::uint64_t{1} << 20);
  for (const bool stopping : {false, true}) {
    std::atomic<bool> stopped{false};
    std::vector<std::thread::id> workers;
    int reports = 0, blocks = 0;
    const WorkerWatch watch{0ms, [] {}, [&] { return ++reports == 3 && stopping; }};
    run_workers(
        4,
        [&](std::size_t i) {
          workers.push_back(std::this_thread::get_id());
          EXPECT_EQ(i, 0u);
          while (watch_between_blocks() && blocks < 10) ++blocks;
        },
        [&] { stopped = true; }, watch);
    EXPECT_EQ(workers, std::vector<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(blocks, stopping ? 2 : 10);
    EXPECT_EQ(stopped.load(), stopping);
  }
  EXPECT_TRUE(watch_between_blocks());  // on no run's calling thread
}

// Flipping any one bit of the base or of the block index flips each bit of the seed with
// probability 1/2: 16 of its 32 bits on average (standard error 0.06 over 2000 pairs). A seed
// blind to some of its input, or that barely moves with it, would start neighbouring blocks on
// the same or related streams.
TEST(BlockSeed, EveryBitOfTheBaseAndTheBlockStirsHalfTheSeed) {
  std::mt19937_64 gen(5);
  constexpr int pairs = 2000;
  for (int bit = 0; bit < 32 + 64; ++bit) {
    SCOPED_TRACE(bit < 32 ? "base bit " + std::to_string(bit) : "block bit " + std::to_string(bit - 32));
    double flipped = 0;
    for (int i = 0; i < pairs; ++i) {
      const auto base = static_cast<std::uint32_t>(gen());
      const std::uint64_t block = gen() >> 20;  // the indices that a run reaches, and far beyond
      const std::uint32_t seed = RNG::block_seed(base, block);
      const std::uint32_t other = bit < 32 ? RNG::block_seed(base ^ (1u << bit), block)
                                           : RNG::block_seed(base, block ^ (std::uint64_t{1} << (bit - 32)));
      flipped += std::popcount(seed ^ other);
    }
    EXPECT_NEAR(flipped / pairs, 16.0, 0.5);
  }
}

TEST(BlockSeed, TheBlocksOfSeveralRunsGetSeedsOfTheirOwn) {
  std::vector<std::uint32_t> seeds;
  for (std::uint32_t base : {0u, 1u, 7u, 0x80000000u})
    for (std::uint64_t k : {std::uint64_t{0}, std::uint64_t{1} << 32, std::uint64_t{1} << 48})
      for (std::uint64_t j = 0; j < 100; ++j) seeds.push_back(RNG::block_seed(base, k + j));
  std::sort(seeds.begin(), seeds.end());
  EXPECT_EQ(std::adjacent_find(seeds.begin(), seeds.end()), seeds.end());  // 1200 streams, all apart
}

TEST(RunWorkers, RethrowsTheFirstFailureInWorkerOrderOnceAllHaveEnded) {
  std::atomic<int> ended{0};
  const auto work = [&](std::size_t i) {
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
  const auto work = [&](std::size_t) {
    while (!stop.load()) std::this_thread::sleep_for(1ms);
    ++ended;
  };
  WorkerWatch watch{1000ms, [] { throw std::invalid_argument("from the callback"); }, [] { return false; }};
  EXPECT_THROW_MSG(run_workers(3, work, [&] { stop = true; }, watch), std::invalid_argument, "from the callback");
  EXPECT_EQ(ended.load(), 3);
}

TEST(RunWorkers, AStopAnswerStopsThisRunOnlyAndWaitsForEveryWorker) {
  ClearInterruption clear;
  InterruptSignalHandler::interrupted = false;
  std::atomic<bool> stop{false};
  std::atomic<int> ended{0};
  int starts = 0, reports = 0;
  const auto work = [&](std::size_t) {
    while (!stop.load()) std::this_thread::sleep_for(1ms);
    ++ended;
  };
  WorkerWatch watch{1ms, [&] { ++starts; }, [&] { return ++reports == 3; }};
  run_workers(2, work, [&] { stop = true; }, watch);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(reports, 3);  // none after the stop
  EXPECT_EQ(ended.load(), 2);
  EXPECT_FALSE(InterruptSignalHandler::interrupted.load());  // other calls go on
}

TEST(RunWorkers, CtrlCIsPassedOnToTheRunsStop) {
  ClearInterruption clear;
  InterruptSignalHandler::interrupted = false;
  std::atomic<bool> stop{false};
  int reports = 0;
  const auto work = [&](std::size_t) {
    while (!stop.load()) std::this_thread::sleep_for(1ms);
  };
  WorkerWatch watch{1ms, [] { InterruptSignalHandler::interrupted = true; }, [&] { return ++reports, false; }};
  run_workers(2, work, [&] { stop = true; }, watch);
  EXPECT_EQ(reports, 0);
  EXPECT_TRUE(stop.load());
}

TEST(RunWorkers, AForksChildThatReturnsIntoTheRunRaisesInsteadOfWaitingForTheWorkers) {
  ClearInterruption clear;
  InterruptSignalHandler::interrupted = false;
  std::atomic<bool> stop{false};
  const auto work = [&](std::size_t) {
    while (!stop.load()) std::this_thread::sleep_for(1ms);
  };
  pid_t child = -1;
  WorkerWatch watch{1ms, [] {}, [&] {
                      if (child != -1) return true;  // the parent's run stops at its next report
                      child = fork();
                      // A child that waits for ever ends, and says so by its status.
                      if (child == 0) alarm(child_alarm);
                      return false;               // both go on with the run
                    }};
  try {
    run_workers(2, work, [&] { stop = true; }, watch);
  } catch (const std::runtime_error& e) {
    if (child != 0) throw;
    _exit(std::string(e.what()) == "A fork's child cannot go on with the run it forked in: its worker threads stayed "
                                   "in the parent process"
              ? 0
              : 1);
  }
  if (child == 0) _exit(2);  // went on as if its workers had ended
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// What a worker changes: a block that it replaces, freeing the old one first.
struct Replaced {
  static inline std::atomic<int> destroyed{0};
  int* block = new int(1);
  ~Replaced() {
    delete block;
    ++destroyed;
  }
};

// A run whose watch forks once its worker is halfway through a change (the old block freed, the
// new one not yet in), and whose child returns into the run: the child's exit status says what
// its run did, 0 where it raised and left the worker's object alone.
void fork_halfway_through_a_change(pid_t& child) {
  SharedWithWorkers<Replaced> shared;
  std::atomic<bool> halfway{false}, stop{false};
  const auto work = [&](std::size_t) {
    delete shared->block;
    halfway = true;
    while (!stop.load()) std::this_thread::sleep_for(1ms);
    shared->block = new int(2);
  };
  WorkerWatch watch{1ms, [] {}, [&] {
                      if (child != -1) return true;  // the parent's run stops at its next report
                      if (!halfway.load()) return false;
                      child = fork();
                      if (child == 0) alarm(child_alarm);
                      return false;
                    }};
  // The child raises here, and unwinds through `shared`, whose worker stayed in the parent.
  run_workers(1, work, [&] { stop = true; }, watch);
  if (child == 0) _exit(2);  // went on as if its worker had ended
}

TEST(RunWorkers, AForksChildLeavesWhatTheWorkersChangeAsItIs) {
  ClearInterruption clear;
  InterruptSignalHandler::interrupted = false;
  Replaced::destroyed = 0;
  pid_t child = -1;
  try {
    fork_halfway_through_a_change(child);
  } catch (const std::runtime_error&) {
    if (child != 0) throw;
    _exit(Replaced::destroyed.load() == 0 ? 0 : 1);  // freeing the old block again would have aborted
  }
  EXPECT_EQ(Replaced::destroyed.load(), 1);  // the parent's, once its worker had ended
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A watch whose job never looks done still ends when every worker has ended, with or without a wait.
class RunWorkersInterval : public ::testing::TestWithParam<int> {};

TEST_P(RunWorkersInterval, TheWatchEndsWhenEveryWorkerHasEnded) {
  ClearInterruption clear;
  InterruptSignalHandler::interrupted = false;
  WorkerWatch watch{std::chrono::milliseconds(GetParam()), [] {}, [] { return false; }};
  EXPECT_THROW_MSG(
      run_workers(2, [](std::size_t) { throw std::runtime_error("failed"); }, [] {}, watch),
      std::runtime_error, "failed");
  EXPECT_FALSE(InterruptSignalHandler::interrupted.load());
}

INSTANTIATE_TEST_SUITE_P(Intervals, RunWorkersInterval, ::testing::Values(0, 5, 1000000),
                         [](const auto& info) { return "ms_" + std::to_string(info.param); });

}  // namespace
