/*
 * Tests the Monte Carlo permanent estimator (estimate_permanent_fl and estimate_permanent_cx) and
 * the helper computeIterationPerThread, which splits iterations into per-worker shares. Each test
 * sets config.compute_max_thread_count and, where the outcome must repeat, RNG::set_seed before
 * estimating, because the estimate depends on both. The tests check that runs repeat across seeds,
 * methods and worker counts, and how many draws each run takes from the global generator. They
 * also check what happens when a thread start is refused, the exact results and zero widths for
 * constant terms, the errors raised, and agreement with brute_force within the reported width.
 */
#include "backend/clifford/permanent/estimate.hpp"

#include <cmath>
#include <complex>
#include <optional>
#include <random>
#include <vector>

#include "backend/clifford/permanent/reference_permanents.hpp"
#include "runtime/config.hpp"
#include "runtime/memory.hpp"
#include "runtime/parallel.hpp"
#include "runtime/rng.hpp"
#include "test_util.hpp"

#include <fmt/format.h>

namespace {

using cd = std::complex<double>;
using namespace permanent_reference;

using EstimateTest = RestoresConfig<>;

// One split case: the iteration count, the worker count, and the exact vector of shares
// computeIterationPerThread must return.
struct SplitCase {
  unsigned n_iter;
  unsigned threads;
  std::vector<unsigned> expected;
};

// Gives each case a readable name such as iterations10_workers4, used both for the test name and
// for gtest's printing.
std::string describe(const SplitCase& c) { return fmt::format("iterations{}_workers{}", c.n_iter, c.threads); }
void PrintTo(const SplitCase& c, std::ostream* os) { *os << describe(c); }

class IterationSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(IterationSplit, SharesSumToTheIterationCount) {
  // Workers fill in order with shares of ceil(n_iter / threads): 10 over 4 gives 3, 3, 3 and the
  // remaining 1, and 9 over 4 gives 3, 3, 3, 0. Fewer iterations than workers give a single share,
  // so 3 over 8 gives {3}.
  EXPECT_EQ(computeIterationPerThread(GetParam().n_iter, GetParam().threads), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Splits, IterationSplit,
                         ::testing::Values(SplitCase{10, 4, {3, 3, 3, 1}}, SplitCase{9, 4, {3, 3, 3, 0}},
                                           SplitCase{5, 4, {2, 2, 1, 0}}, SplitCase{8, 4, {2, 2, 2, 2}},
                                           SplitCase{3, 8, {3}}, SplitCase{0, 4, {0}},
                                           // no worker reported: one share instead of a division by zero
                                           SplitCase{5, 0, {5}}),
    testutil::named_by([](const SplitCase& c) { return describe(c); }));

TEST_F(EstimateTest, SameSeedAndWorkerCountReproduce) {
  std::mt19937 gen(137);
  const auto a = random_matrix<cd>(5, 5, gen);
  config.compute_max_thread_count = 3;
  RNG::set_seed(137);
  // The method string does not change the estimate: "gurvits" and "anything" give equal pairs
  // after the same reseed.
  const auto first = estimate_permanent_cx(a, 1000, "gurvits");
  RNG::set_seed(137);
  const auto second = estimate_permanent_cx(a, 1000, "anything");
  EXPECT_EQ(first, second);
  const auto third = estimate_permanent_cx(a, 1000, "");
  EXPECT_NE(first, third);  // the generator moved on
}

// Checks that each estimate takes exactly one value from the global generator, whether it uses 4
// or 8 workers and few or many iterations.
TEST_F(EstimateTest, CallingThreadDrawsOneSeedPerRun) {
  const PermanentMatrix<double> a = PermanentMatrix<double>::Identity(3, 3);
  // Counts how many outputs of a fresh mt19937(137) come before the value RNG::rng() returns after
  // the estimate; 1 means the estimate used exactly one draw. Returns -1 if no match appears in
  // the first 64.
  const auto draws_after = [&](unsigned threads, unsigned n_iter) {
    config.compute_max_thread_count = threads;
    RNG::set_seed(137);
    estimate_permanent_fl(a, n_iter, "");
    const auto next = RNG::rng();
    std::mt19937 fresh(137);
    for (int skipped = 0; skipped < 64; ++skipped, fresh()) {
      // Copying the generator lets the next output be checked without advancing fresh itself; the
      // loop's increment step advances it.
      std::mt19937 probe = fresh;
      if (probe() == next) return skipped;
    }
    return -1;
  };
  EXPECT_EQ(draws_after(4, 5), 1);
  EXPECT_EQ(draws_after(8, 30'000), 1);  // many blocks, some drawn on the calling thread
}

TEST_F(EstimateTest, OneSeedGivesOneEstimateOnAnyNumberOfThreads) {
  PermanentMatrix<std::complex<double>> a(4, 4);
  // The entries are fixed sin and cos values, so the only randomness is the seed set before each
  // run.
  for (int i = 0; i < 16; ++i) a.data()[i] = std::complex<double>(std::sin(i + 1.0), std::cos(3.0 * i));
  std::optional<std::pair<std::complex<double>, double>> first;
  for (unsigned threads : {1u, 3u, 8u}) {
    config.compute_max_thread_count = threads;
    RNG::set_seed(21);
    const auto estimate = estimate_permanent_cx(a, 50'000, "");
    if (!first)
      first = estimate;
    else
      EXPECT_EQ(estimate, *first) << threads << " threads";
  }
}

// A refused thread start fails the run that makes it: a few iterations start no worker, and give
// what they give on one thread; many still spread over workers.
TEST_F(EstimateTest, FewIterationsStartNoWorker) {
  std::mt19937 gen(137);
  const auto a = random_matrix<cd>(4, 4, gen);
  const auto estimate_on = [&](std::uint32_t threads, unsigned n_iter) {
    config.compute_max_thread_count = threads;
    RNG::set_seed(21);
    return estimate_permanent_cx(a, n_iter, "");
  };
  for (unsigned n_iter : {1u, 100u, 1000u}) {
    const auto one_thread = estimate_on(1, n_iter);
    // Armed after the one-thread reference run, so it can only affect the eight-thread run that
    // follows.
    const ThreadStartFailure refused(0);
    EXPECT_EQ(estimate_on(8, n_iter), one_thread) << n_iter;
    // happened() stays false: with 1, 100 or 1000 iterations, eight configured workers still lead
    // to no thread start at all.
    EXPECT_FALSE(refused.happened()) << n_iter;
  }
  // Many start workers; one that the system refuses leaves its blocks to the others, the same
  // estimate coming out.
  const auto many = estimate_on(8, 1'000'000);
  const ThreadStartFailure refused(0);
  EXPECT_EQ(estimate_on(8, 1'000'000), many);
  // A million iterations do try to start workers, so the refusal fires, yet the estimate still
  // equals the unrefused run.
  EXPECT_TRUE(refused.happened());
}

TEST_F(EstimateTest, ConstantTermsGiveExactValuesAndZeroWidth) {
  for (unsigned threads : {1u, 3u}) {
    config.compute_max_thread_count = threads;
    // Every term of an identity matrix is 1, including the empty n = 0 case, so the mean is exact
    // and the width is exactly 0.
    for (int n : {0, 2, 5}) {
      const PermanentMatrix<double> identity = PermanentMatrix<double>::Identity(n, n);
      EXPECT_EQ(estimate_permanent_fl(identity, 50, ""), std::make_pair(1.0, 0.0)) << n;
      EXPECT_EQ(estimate_permanent_cx(identity.cast<cd>(), 50, ""), std::make_pair(cd(1.0), 0.0)) << n;
    }
    PermanentMatrix<double> two(1, 1);
    two << 2.0;
    // For a 1×1 matrix every term equals the single entry, so 7 iterations give exactly 2 with
    // zero width.
    EXPECT_EQ(estimate_permanent_fl(two, 7, ""), std::make_pair(2.0, 0.0));
  }
}

TEST_F(EstimateTest, RoundingNeverMakesTheWidthNaN) {
  // Three terms of 0.1: mean of squares minus square of mean is −1.7e−18 in doubles.
  config.compute_max_thread_count = 1;
  PermanentMatrix<double> a(1, 1);
  a << 0.1;
  const auto [value, width] = estimate_permanent_fl(a, 3, "");
  EXPECT_DOUBLE_EQ(value, 0.1);
  // The slightly negative variance must come out as a width of exactly 0, not the NaN a square
  // root would give.
  EXPECT_EQ(width, 0.0);
}

TEST_F(EstimateTest, NoIterationIsRefusedBeforeAnySeedIsDrawn) {
  const PermanentMatrix<double> a = PermanentMatrix<double>::Identity(2, 2);
  RNG::set_seed(137);
  // Zero iterations are refused with this message for both the real and the complex entry point.
  EXPECT_THROW_MSG(estimate_permanent_fl(a, 0, ""), std::invalid_argument, "n_iter must be at least 1 (here is 0)");
  EXPECT_THROW_MSG(estimate_permanent_cx(a.cast<cd>(), 0, ""), std::invalid_argument,
                   "n_iter must be at least 1 (here is 0)");
  // The global generator's next output is still the first output of mt19937(137), which proves
  // neither refused call drew a seed.
  EXPECT_EQ(RNG::rng(), std::mt19937(137)());
}

TEST_F(EstimateTest, EstimateLiesWithinItsConfidenceInterval) {
  std::mt19937 gen(137);
  RNG::set_seed(137);
  const auto real = random_matrix<double>(6, 6, gen);
  const auto [value, width] = estimate_permanent_fl(real, 200000, "");
  EXPECT_GT(width, 0.0);
  // Each 6×6 estimate from 200000 iterations must lie within twice its reported width of the exact
  // permanent.
  EXPECT_LE(std::abs(value - brute_force(real)), 2 * width);
  const auto cplx = random_matrix<cd>(6, 6, gen);
  const auto [cvalue, cwidth] = estimate_permanent_cx(cplx, 200000, "");
  EXPECT_LE(std::abs(cvalue - brute_force(cplx)), 2 * cwidth);
}

TEST_F(EstimateTest, UnusableWorkerCountsRunOneTask) {
  // With the top bit set, this worker count reads as negative when signed; the identity must still
  // give exactly 1 with zero width.
  config.compute_max_thread_count = 0x80000000u;
  const PermanentMatrix<double> identity = PermanentMatrix<double>::Identity(3, 3);
  EXPECT_EQ(estimate_permanent_fl(identity, 10, ""), std::make_pair(1.0, 0.0));
}

TEST_F(EstimateTest, NonSquareInputsAreRefused) {
  const PermanentMatrix<double> a = PermanentMatrix<double>::Ones(3, 2);
  // A 3×2 input is rejected with a runtime_error for both element types.
  EXPECT_THROW_MSG(estimate_permanent_fl(a, 10, ""), std::runtime_error, "Input should have size [N,N]");
  EXPECT_THROW_MSG(estimate_permanent_cx(a.cast<cd>(), 10, ""), std::runtime_error, "Input should have size [N,N]");
}

}  // namespace
