/*
 * Tests the single-runner CPU Clifford 2017 sampler in both double and single precision. The tests
 * cover reconstructing a state from drawn modes, reusing work buffers, the shape and repeatability
 * of draws, size checks, the countdown-driven sampling loop, interruption, and amplitudes near the
 * limits of float and double. Probe exposes protected members so the tests can inspect them.
 * FlagGuard clears the process-wide interruption flag so that a test which sets it cannot affect
 * later ones. Tests that compare draws reseed RNG::rng first.
 */
#include "backend/clifford/clifford2017_cpu.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <map>
#include <vector>

#include "backend/clifford/clifford_testing.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/rng.hpp"
#include "test_util.hpp"

namespace {

using Backend::Clifford2017CPU;
using Backend::DoublePrecision;
using Backend::SinglePrecision;
using clifford_testing::beam_splitter;
using clifford_testing::haar;

// The public using-declarations lift the runner's protected members so that assertions can read
// them.
template <class P>
struct Probe : Clifford2017CPU<P> {
  using Clifford2017CPU<P>::resources;
  using Clifford2017CPU<P>::loadedMatrix;
  using Clifford2017CPU<P>::m;
  using Clifford2017CPU<P>::n;
};

// Leaves the interruption flag as it found it: clear.
struct FlagGuard {
  // The destructor also runs when an ASSERT leaves the test early, so the flag is cleared on every
  // exit path.
  ~FlagGuard() { InterruptSignalHandler::interrupted.store(false); }
};

template <class P>
class RunnerTest : public ::testing::Test {};
using Precisions = ::testing::Types<DoublePrecision, SinglePrecision>;
// Every TYPED_TEST below runs once per precision in Precisions.
TYPED_TEST_SUITE(RunnerTest, Precisions);

TEST(ReconstructState, SortsTheDrawnModes) {
  // Mode 1 appears twice, so the 6-mode state is {0,2,0,1,0,1}, whatever the input order.
  const std::vector<int> modes{5, 1, 3, 1};
  const FockState s = Backend::reconstructState(modes.begin(), modes.end(), 6);
  EXPECT_EQ(s.to_vect(), (std::vector<int>{0, 2, 0, 1, 0, 1}));
  const std::vector<int> none;
  // An empty list of modes gives the vacuum of the requested mode count.
  EXPECT_EQ(Backend::reconstructState(none.begin(), none.end(), 3), FockState(3));
}

TYPED_TEST(RunnerTest, BuffersGrowOnceAndAreReused) {
  Probe<TypeParam> runner;
  const ComplexMatrix u = haar(6);
  // The input holds 1+1+2+0+0+1 = 5 photons in 6 modes.
  runner.setUnitaryMatrix(u, FockState(std::vector<int>{1, 1, 2, 0, 0, 1}));
  ASSERT_EQ(runner.n, 5);
  ASSERT_EQ(runner.m, 6);
  auto& r = runner.resources;
  // There is one work matrix per k from 2 to 5, each k rows by k-1 columns.
  ASSERT_EQ(r.subMatrices.size(), 4u);
  for (int k = 2; k <= 5; ++k) {
    EXPECT_EQ(r.get_slice(k).rows(), k);
    EXPECT_EQ(r.get_slice(k).cols(), k - 1);
  }
  // The address is kept to check that reloading keeps the same storage.
  const auto* first = r.get_slice(2).data();
  // Fewer photons: the longer list of work matrices stays, storage and all.
  runner.setUnitaryMatrix(u, FockState(std::vector<int>{0, 1, 0, 0, 1, 0}));
  EXPECT_EQ(r.subMatrices.size(), 4u);
  EXPECT_EQ(r.get_slice(2).data(), first);
  EXPECT_EQ(r.drawnModes.size(), 2u);
  EXPECT_EQ(r.rowPermutation.size(), 2);
  // U_S rows are the unitary's columns at the photons' modes, in mode order.
  EXPECT_EQ(runner.loadedMatrix.row(0), u.col(1).transpose().template cast<typename Probe<TypeParam>::Scalar>());
  EXPECT_EQ(runner.loadedMatrix.row(1), u.col(4).transpose().template cast<typename Probe<TypeParam>::Scalar>());
}

TYPED_TEST(RunnerTest, EveryDrawHoldsNPhotonsInMModes) {
  Clifford2017CPU<TypeParam> runner;
  runner.setUnitaryMatrix(haar(5), FockState(std::vector<int>{3, 0, 1, 0, 0}));
  RNG::set_seed(3);
  for (int i = 0; i < 200; ++i) {
    const FockState s = runner.sample();
    ASSERT_EQ(s.m(), 5);
    ASSERT_EQ(s.n(), 4);
    // The state's code is checked to be in ascending order.
    ASSERT_TRUE(std::is_sorted(s.code().begin(), s.code().end()));
  }
}

TYPED_TEST(RunnerTest, OneModeAlwaysGivesModeZero) {
  Clifford2017CPU<TypeParam> runner;
  ComplexMatrix u(1, 1);
  // A 1×1 unitary holding the phase i, so every photon can only land in mode 0.
  u << std::complex<double>(0, 1);
  runner.setUnitaryMatrix(u, FockState(std::vector<int>{3}));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(runner.sample(), FockState(std::vector<int>{3}));
}

TYPED_TEST(RunnerTest, TheSameSeedGivesTheSameDrawsWhateverCameBefore) {
  Clifford2017CPU<TypeParam> runner;
  runner.setUnitaryMatrix(haar(6), FockState(std::vector<int>{1, 1, 1, 1, 0, 0}));
  // The lambda reseeds on each call; equal lists show that the earlier draws left no state in the
  // runner that affects later ones.
  const auto draw = [&] {
    RNG::set_seed(42);
    std::vector<FockState> out;
    for (int i = 0; i < 30; ++i) out.push_back(runner.sample());
    return out;
  };
  const auto first = draw();
  EXPECT_EQ(draw(), first);  // the runner's earlier draws leave nothing behind
  Clifford2017CPU<TypeParam> fresh;
  fresh.setUnitaryMatrix(haar(6), FockState(std::vector<int>{1, 1, 1, 1, 0, 0}));
  RNG::set_seed(42);
  for (const auto& s : first) EXPECT_EQ(fresh.sample(), s);
}

TYPED_TEST(RunnerTest, AUnitaryOfAnotherSizeIsRefused) {
  Clifford2017CPU<TypeParam> runner;
  // A 3-mode unitary with a 4-mode input is refused when the matrix is loaded.
  EXPECT_THROW_MSG(runner.setUnitaryMatrix(haar(3), FockState(std::vector<int>{1, 0, 0, 1})), std::runtime_error,
                   "Matrix/input state sizes mismatch");
}

TYPED_TEST(RunnerTest, TheLoopDrawsWhatTheCountdownAllows) {
  Clifford2017CPU<TypeParam> runner;
  runner.setUnitaryMatrix(haar(4), FockState(std::vector<int>{1, 1, 1, 0}));
  // The loop takes draws from countdown until it reaches 0, counting them in collected.
  std::atomic<unsigned int> countdown{7};
  std::atomic<unsigned int> collected{0};
  std::list<FockState> out;
  runner.generateSamplesLoop(countdown, out, collected);
  EXPECT_EQ(out.size(), 7u);
  EXPECT_EQ(collected.load(), 7u);
  EXPECT_EQ(countdown.load(), 0u);
}

TYPED_TEST(RunnerTest, AnInterruptionStopsTheLoopBeforeAnyDraw) {
  FlagGuard guard;
  Clifford2017CPU<TypeParam> runner;
  runner.setUnitaryMatrix(haar(4), FockState(std::vector<int>{1, 1, 1, 0}));
  // The flag is set before the loop starts, so countdown keeps all 5 and no draw is made.
  InterruptSignalHandler::interrupted.store(true);
  std::atomic<unsigned int> countdown{5};
  std::list<FockState> out;
  runner.generateSamplesLoop(countdown, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(countdown.load(), 5u);
}

TYPED_TEST(RunnerTest, AnInterruptionStopsADrawOfThreePhotonsOnly) {
  FlagGuard guard;
  Clifford2017CPU<TypeParam> runner;
  // The flag is already set while the matrix is loaded, which shows that loading does not check
  // it.
  InterruptSignalHandler::interrupted.store(true);
  runner.setUnitaryMatrix(haar(4), FockState(std::vector<int>{1, 1, 0, 0}));
  EXPECT_EQ(runner.sample().n(), 2);  // a 2×1 matrix needs no pass
  runner.setUnitaryMatrix(haar(4), FockState(std::vector<int>{1, 1, 1, 0}));
  EXPECT_THROW_MSG(runner.sample(), KeyboardInterruptException, "Process interrupted by user.");
  InterruptSignalHandler::interrupted.store(false);
  // Once the flag is cleared, the same runner draws normally again.
  EXPECT_EQ(runner.sample().n(), 3);  // still usable
}

// Tiny amplitudes: |a|² of 1e-24 amplitudes underflows in float, not in double.
TEST(SinglePrecisionRunner, WeightsBelowFloatRangeAreTakenInDouble) {
  Clifford2017CPU<SinglePrecision> runner;
  runner.setPreparedMatrix(1e-12 * beam_splitter().transpose());  // rows: columns of the beam splitter
  RNG::set_seed(1);
  std::map<std::vector<int>, int> counts;
  // About 200 draws per mode are expected, so the bound of 120 leaves a margin for chance.
  for (int i = 0; i < 400; ++i) ++counts[runner.sample().to_vect()];
  // Hong-Ou-Mandel: the photons always leave together, half the time in each mode.
  const std::vector<int> together0{2, 0}, together1{0, 2}, apart{1, 1};
  EXPECT_EQ(counts.count(apart), 0u);
  EXPECT_GT(counts[together0], 120);
  EXPECT_GT(counts[together1], 120);
}

TEST(SinglePrecisionRunner, AmplitudesThatVanishAreRefused) {
  Clifford2017CPU<SinglePrecision> runner;
  ComplexMatrix us = 1e-25 * haar(3);  // step 3 amplitudes ~1e-75: zero in float
  runner.setPreparedMatrix(us);
  EXPECT_THROW_MSG(runner.sample(), std::runtime_error,
                   "Clifford2017: no output mode has a usable weight (the amplitudes underflow or are not finite)");
  Clifford2017CPU<DoublePrecision> exact;
  exact.setPreparedMatrix(us);
  EXPECT_EQ(exact.sample().n(), 3);  // double holds them
  // By the scaling in the comment above, 1e-200 entries give amplitudes around 1e-600, below the
  // range of double, so the double runner refuses them too.
  exact.setPreparedMatrix(1e-200 * haar(3));
  EXPECT_THROW(exact.sample(), std::runtime_error);
}

}  // namespace
