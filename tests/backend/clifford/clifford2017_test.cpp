#include "backend/clifford/clifford2017.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <new>
#include <vector>

#include "backend/clifford/clifford_testing.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/memory.hpp"
#include "runtime/parallel.hpp"
#include "runtime/rng.hpp"
#include "test_util.hpp"

namespace {

using clifford_testing::beam_splitter;
using clifford_testing::haar;
using std::chrono::milliseconds;

struct Probe : Backend::Clifford2017 {
  using Clifford2017::advanceInterval;
  using Clifford2017::prepared;
  using Clifford2017::runners;

  std::vector<const Backend::ICliffordRunner*> runner_addresses() const {
    std::vector<const Backend::ICliffordRunner*> out;
    for (const auto& r : runners) out.push_back(r.get());
    return out;
  }
};

// A runner whose every draw fails, as an allocation failure would.
struct FailingRunner : Backend::ICliffordRunner {
  FockState sample() override { throw std::runtime_error("draw failed"); }
  void setUnitaryMatrix(const ComplexMatrix&, const FockState&) override {}
  void setPreparedMatrix(const ComplexMatrix&) override {}
};

class Clifford2017Test : public RestoresConfig<> {
 protected:
  void TearDown() override {
    InterruptSignalHandler::interrupted.store(false);
    RestoresConfig<>::TearDown();
  }
  // Records every progress report.
  Backend::Clifford2017::AdvanceCallback recorder(bool cancel = false) {
    return [this, cancel](double fraction, const std::string& text) {
      fractions.push_back(fraction);
      EXPECT_EQ(text, "Sampling...");
      return cancel;
    };
  }
  std::vector<double> fractions;
};

FockState state(std::vector<int> counts) { return FockState(counts); }

TEST_F(Clifford2017Test, TheVacuumComesBackWithoutRunnersOrReports) {
  Probe b;
  b.setUnitary(haar(4));
  b.setInputState(FockState(3));  // the size mismatch is not looked at
  b.setAdvanceCallback(recorder(), milliseconds(1));
  EXPECT_EQ(b.sample(), FockState(3));
  EXPECT_EQ(b.samples(3), std::vector<FockState>(3, FockState(3)));
  EXPECT_TRUE(b.runners.empty());
  EXPECT_TRUE(fractions.empty());
}

TEST_F(Clifford2017Test, ZeroSamplesStillReportsStartAndEnd) {
  Probe b;
  b.setUnitary(haar(3));
  b.setInputState(state({1, 1, 0}));
  b.setAdvanceCallback(recorder(), milliseconds(1));
  EXPECT_TRUE(b.samples(0).empty());
  EXPECT_EQ(fractions, (std::vector<double>{0.0, 1.0}));
  EXPECT_TRUE(b.prepared);
}

TEST_F(Clifford2017Test, NoDrawBeforeAnInputState) {
  Probe b;
  EXPECT_THROW_MSG(b.sample(), std::runtime_error,
                   "No unitary and no input state were set; call set_unitary and set_input_state first");
  b.setUnitary(haar(2));
  EXPECT_THROW_MSG(b.samples(2), std::runtime_error, "No input state was set; call set_input_state first");
  EXPECT_TRUE(b.runners.empty());
  b.setInputState(FockState());  // equal to the state held from the start, and still an input
  EXPECT_EQ(b.samples(2), std::vector<FockState>(2, FockState()));
}

TEST_F(Clifford2017Test, SizesAreComparedAtTheDrawNotByTheSetters) {
  Backend::Clifford2017 b;
  b.setInputState(state({1, 0, 1}));
  EXPECT_THROW_MSG(b.sample(), std::runtime_error,
                   "Matrix/input state sizes mismatch: no unitary was set; call set_unitary first");
  b.setUnitary(haar(4));
  EXPECT_THROW_MSG(b.samples(2), std::runtime_error, "Matrix/input state sizes mismatch");
  b.setInputState(state({1, 0, 1, 0}));
  EXPECT_EQ(b.samples(2).size(), 2u);
}

TEST_F(Clifford2017Test, MatricesThatAreNotUnitaryAreRefused) {
  Backend::Clifford2017 b;
  const ComplexMatrix u = haar(3);
  b.setUnitary(u);
  ComplexMatrix bad = u;
  bad(0, 0) += 0.01;
  EXPECT_THROW_MSG(b.setUnitary(bad), std::runtime_error, "Matrix is not unitary");
  // Orthonormal columns, but fewer columns than rows: U_S would read beyond the matrix.
  const ComplexMatrix tall = haar(3).leftCols(2);
  EXPECT_THROW_MSG(b.setUnitary(tall), std::runtime_error, "Matrix is not unitary");
  EXPECT_EQ(b.get_unitary(), u);
  config.unitary_check_precision = 0.1;
  b.setUnitary(bad);  // read from the configuration at the call
  EXPECT_EQ(b.get_unitary(), bad);
}

TEST_F(Clifford2017Test, RunnersAreRebuiltOnlyForANewPrecisionOrThreadCount) {
  config.compute_max_thread_count = 2;
  Probe b;
  b.setUnitary(haar(4));
  b.setInputState(state({1, 1, 0, 0}));
  b.sample();
  const auto made = b.runner_addresses();
  ASSERT_EQ(made.size(), 2u);

  b.setInputState(state({1, 1, 0, 0}));
  EXPECT_TRUE(b.prepared);  // the same state keeps them loaded
  b.setInputState(state({0, 1, 1, 1}));
  EXPECT_FALSE(b.prepared);
  EXPECT_EQ(b.sample().n(), 3);
  b.setUnitary(haar(4, 7));
  EXPECT_FALSE(b.prepared);
  b.samples(4);
  config.unitary_check_precision = 1e-3;
  b.samples(4);
  EXPECT_EQ(b.runner_addresses(), made);

  config.use_single_precision = true;
  b.sample();
  const auto single = b.runner_addresses();
  EXPECT_EQ(single.size(), 2u);
  EXPECT_NE(single, made);
  config.compute_max_thread_count = 3;
  {
    const ThreadStartFailure second(1);  // refuses a second worker
    EXPECT_EQ(b.samples(1).size(), 1u);
    EXPECT_FALSE(second.happened());  // one block, one worker
  }
  const auto three = b.runner_addresses();
  EXPECT_EQ(three.size(), 3u);  // three runners kept for the runs to come
  {
    const ThreadStartFailure second(1);
    EXPECT_EQ(b.samples(65).size(), 65u);  // two blocks of 64: a second worker, refused, the first draws both
    EXPECT_TRUE(second.happened());
  }
  EXPECT_EQ(b.runner_addresses(), three);
}

TEST_F(Clifford2017Test, AnIntervalOfZeroOrLessMeansOneSecond) {
  Probe b;
  b.setAdvanceCallback(recorder(), milliseconds(0));
  EXPECT_EQ(b.advanceInterval, milliseconds(1000));
  b.setAdvanceCallback(recorder(), milliseconds(-5));
  EXPECT_EQ(b.advanceInterval, milliseconds(1000));
  b.setAdvanceCallback(recorder(), milliseconds(20));
  EXPECT_EQ(b.advanceInterval, milliseconds(20));
}

TEST_F(Clifford2017Test, OneThreadAndOneSeedGiveOneList) {
  config.compute_max_thread_count = 1;
  Backend::Clifford2017 b;
  b.setUnitary(haar(5));
  b.setInputState(state({1, 1, 1, 0, 0}));
  RNG::set_seed(9);
  const auto first = b.samples(40);
  RNG::set_seed(9);
  EXPECT_EQ(b.samples(40), first);
  RNG::set_seed(9);
  const FockState one = b.sample();
  RNG::set_seed(9);
  EXPECT_EQ(b.sample(), one);
}

// A run of one small block is drawn on the calling thread, which starts no thread: what a worker
// would have drawn, the first draws of the same seed's larger run, and the calling thread's
// generator left as a run on workers leaves it.
TEST_F(Clifford2017Test, OneSmallBlockIsDrawnOnTheCallingThreadAsAWorkerDrawsIt) {
  config.compute_max_thread_count = 4;
  Backend::Clifford2017 b;
  b.setUnitary(haar(5));
  b.setInputState(state({1, 1, 1, 0, 0}));
  RNG::set_seed(9);
  std::vector<FockState> small;
  {
    const ThreadStartFailure no_thread(0);
    small = b.samples(10);
    EXPECT_FALSE(no_thread.happened());
  }
  const auto after_small = RNG::rng();
  RNG::set_seed(9);
  const auto large = b.samples(65);  // two blocks of 64, on workers
  ASSERT_EQ(small.size(), 10u);
  EXPECT_EQ(small, std::vector<FockState>(large.begin(), large.begin() + 10));
  EXPECT_EQ(RNG::rng(), after_small);
}

TEST_F(Clifford2017Test, EveryWorkerContributesToExactlyCountSamples) {
  config.compute_max_thread_count = 4;
  Backend::Clifford2017 b;
  b.setUnitary(haar(6));
  b.setInputState(state({2, 0, 1, 0, 1, 0}));
  const auto drawn = b.samples(1001);
  ASSERT_EQ(drawn.size(), 1001u);
  for (const auto& s : drawn) {
    ASSERT_EQ(s.m(), 6);
    ASSERT_EQ(s.n(), 4);
  }
}

TEST_F(Clifford2017Test, ProgressRisesFromZeroToOne) {
  config.compute_max_thread_count = 2;
  Backend::Clifford2017 b;
  b.setUnitary(haar(16));
  b.setInputState(state({1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  b.setAdvanceCallback(recorder(), milliseconds(1));
  EXPECT_EQ(b.samples(3000).size(), 3000u);
  ASSERT_GE(fractions.size(), 2u);
  EXPECT_EQ(fractions.front(), 0.0);
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
}

TEST_F(Clifford2017Test, AnEndlessIntervalReportsOnlyStartAndEnd) {
  Backend::Clifford2017 b;
  b.setUnitary(haar(6));
  b.setInputState(state({1, 1, 1, 0, 0, 0}));
  b.setAdvanceCallback(recorder(), milliseconds::max());  // a deadline past the clock's range
  EXPECT_EQ(b.samples(500).size(), 500u);
  EXPECT_EQ(fractions, (std::vector<double>{0.0, 1.0}));
}

// Two photons draw without a sub-permanent pass, three or more stop inside one: both keep what
// was drawn, report the fraction really done, and leave the process-wide flag alone. A worker
// spends most of a draw of three photons or more inside the pass: the stop finds one of 16
// workers there, running or not, whatever the scheduling.
class Clifford2017Cancel : public Clifford2017Test, public ::testing::WithParamInterface<int> {};

TEST_P(Clifford2017Cancel, ACancellingCallbackKeepsWhatWasDrawn) {
  config.compute_max_thread_count = 16;
  const int n = GetParam();
  Backend::Clifford2017 b;
  b.setUnitary(n == 2 ? beam_splitter() : haar(n));
  std::vector<int> input(static_cast<std::size_t>(n), 1);
  b.setInputState(state(input));
  b.setAdvanceCallback(recorder(true), milliseconds(20));
  const unsigned count = 100'000'000u;  // minutes of drawing unless the callback stops it
  const auto drawn = b.samples(count);
  EXPECT_GT(drawn.size(), 0u);
  EXPECT_LT(drawn.size(), count);
  EXPECT_FALSE(InterruptSignalHandler::interrupted.load());
  ASSERT_EQ(fractions.size(), 3u);  // the start, the cancelling report, the end
  EXPECT_EQ(fractions.front(), 0.0);
  EXPECT_DOUBLE_EQ(fractions.back(), static_cast<double>(drawn.size()) / count);
  for (const auto& s : drawn) ASSERT_EQ(s.n(), n);
  if (n == 2) {
    for (const auto& s : drawn) EXPECT_NE(s, state({1, 1}));  // the Hong-Ou-Mandel dip
  }
}

INSTANTIATE_TEST_SUITE_P(Photons, Clifford2017Cancel, ::testing::Values(2, 3, 5),
                         [](const auto& info) { return std::to_string(info.param) + "_photons"; });

TEST_F(Clifford2017Test, TheSeedFixesTheListOnAnyNumberOfThreads) {
  Backend::Clifford2017 b;
  b.setUnitary(haar(6));
  b.setInputState(state({1, 1, 0, 1, 0, 0}));
  std::vector<FockState> first;
  for (unsigned threads : {1u, 3u, 8u}) {
    config.compute_max_thread_count = threads;
    RNG::set_seed(5);
    const auto drawn = b.samples(20'000);
    if (first.empty())
      first = drawn;
    else
      EXPECT_EQ(drawn, first) << threads << " threads";
  }
}

// A run owns its runners, input and callback: the backend changed (or used again) while it draws
// leaves the run's samples those of its own input.
TEST_F(Clifford2017Test, ABackendChangedDuringARunKeepsTheRunWhole) {
  config.compute_max_thread_count = 4;
  Probe b;
  b.setUnitary(haar(6));
  b.setInputState(state({1, 1, 1, 0, 0, 0}));
  int reports = 0;
  b.setAdvanceCallback(
      [&](double fraction, const std::string&) {
        if (fraction > 0 && fraction < 1 && ++reports == 1) {
          b.setUnitary(ComplexMatrix::Identity(8, 8));
          b.setInputState(state({3, 0, 0, 0, 0, 0, 0, 0}));
          b.setAdvanceCallback({}, milliseconds(1000));  // the running callback is the run's own copy
          EXPECT_EQ(b.samples(50), std::vector<FockState>(50, state({3, 0, 0, 0, 0, 0, 0, 0})));
        }
        return false;
      },
      milliseconds(1));
  const auto drawn = b.samples(300'000);
  EXPECT_GE(reports, 1);  // the change came while the run drew
  ASSERT_EQ(drawn.size(), 300'000u);
  for (const auto& s : drawn) {
    ASSERT_EQ(s.m(), 6);
    ASSERT_EQ(s.n(), 3);
  }
  // The nested run's runners stayed, loaded with the new unitary and input.
  EXPECT_TRUE(b.prepared);
  EXPECT_EQ(b.sample(), state({3, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Clifford2017Test, AThrowingCallbackStopsTheWorkersAtOnce) {
  Backend::Clifford2017 b;
  b.setUnitary(beam_splitter());
  b.setInputState(state({1, 1}));
  int calls = 0;
  b.setAdvanceCallback(
      [&](double, const std::string&) -> bool {
        if (++calls == 2) throw std::invalid_argument("callback failed");
        return false;
      },
      milliseconds(10));
  EXPECT_THROW_MSG(b.samples(100'000'000u), std::invalid_argument, "callback failed");
}

TEST_F(Clifford2017Test, WorkersThatAllFailEndTheCallWithTheFirstFailure) {
  config.compute_max_thread_count = 3;
  Probe b;
  b.setUnitary(haar(3));
  b.setInputState(state({1, 1, 0}));
  b.sample();  // prepared; the runners are then swapped for failing ones
  for (auto& r : b.runners) r = std::make_unique<FailingRunner>();
  b.setAdvanceCallback(recorder(), milliseconds(600'000));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW_MSG(b.samples(100), std::runtime_error, "draw failed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(fractions, (std::vector<double>{0.0}));
}

}  // namespace
