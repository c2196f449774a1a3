/*
 * Checks the sub-permanent kernels: entry r of the result must equal the permanent of the (n+1)×n
 * input with row r removed. The complex-double, real-double and single-precision entry points are
 * compared with brute-force or long-double Glynn minors. Closed forms, row swaps and row scaling,
 * and refused shapes and sizes are also checked. The remaining tests raise the shared
 * InterruptSignalHandler::interrupted flag before or during a run and expect
 * KeyboardInterruptException.
 */
#include "backend/clifford/permanent/sub_permanents.hpp"

#include <chrono>
#include <complex>
#include <random>
#include <thread>

#include "backend/clifford/permanent/reference_permanents.hpp"
#include "runtime/interrupt.hpp"
#include "test_util.hpp"

namespace {

using cd = std::complex<double>;
using cf = std::complex<float>;
using namespace permanent_reference;

class SubPermanentsTest : public ::testing::Test {
 protected:
  // Several tests leave the static flag raised, so resetting it after each test keeps every later
  // kernel call from throwing at once.
  void TearDown() override { InterruptSignalHandler::interrupted = false; }
};

/// Permanent of the matrix without row r: brute force up to 8, extended-precision Glynn beyond.
cd minor_permanent(const PermanentMatrix<cd>& a, int r) {
  const PermanentMatrix<cd> m = without_row(a, r);
  // Brute force costs n! products (40320 at 8 rows), so larger minors switch to Glynn's 2^(n-1)
  // sign vectors in long double, rounded back to double.
  return m.rows() <= 8 ? brute_force(m) : to_double(glynn_long_double(m));
}

TEST_F(SubPermanentsTest, EveryEntryIsThePermanentOfAMinor) {
  std::mt19937 gen(137);
  // Sizes on both sides of the switch to the vectorised walk.
  for (int n : {2, 3, 5, 8, 9, 10, 13}) {
    // Each case is (n+1)×n; the single-precision call takes the raw column-major data and n, and
    // fills n+1 outputs.
    const auto a = random_matrix<cd>(n + 1, n, gen);
    const Eigen::VectorXcd cx = sub_permanents_cx(a);
    const PermanentMatrix<double> re = a.real();
    const Eigen::VectorXd fl = sub_permanents_fl(re);
    const PermanentMatrix<cf> single = a.cast<cf>();
    Eigen::VectorXcf out(n + 1);
    sub_permanents<cf>(single.data(), n, out.data());
    ASSERT_EQ(cx.size(), n + 1);
    for (int r = 0; r <= n; ++r) {
      const cd expected = minor_permanent(a, r);
      EXPECT_LE(std::abs(cx(r) - expected), 1e-12 * std::abs(expected)) << n << " " << r;
      // The real reference reuses the complex path by casting the real matrix back to complex and
      // keeping the real part.
      const double expected_re = minor_permanent(re.cast<cd>(), r).real();
      EXPECT_NEAR(fl(r), expected_re, 1e-12 * std::abs(expected_re)) << n << " " << r;
      // Single precision only gets a 1e-4 relative tolerance, against 1e-12 for both double paths.
      EXPECT_LE(std::abs(cd(out(r)) - expected), 1e-4 * std::abs(expected)) << n << " " << r;
    }
  }
}

TEST_F(SubPermanentsTest, RefusesSizesBeyondThePassCounter) {
  // 70 columns is above the 63-column limit, so the call throws invalid_argument rather than
  // walking.
  EXPECT_THROW_MSG(sub_permanents_fl(PermanentMatrix<double>::Ones(71, 70)), std::invalid_argument,
                   "Sub-permanents support at most 63 columns");
}

TEST_F(SubPermanentsTest, SmallClosedForms) {
  PermanentMatrix<double> column(2, 1);
  column << 3.0, 7.0;
  // Dropping row 0 of [3; 7] leaves [7] and dropping row 1 leaves [3], so the outputs come out
  // swapped; every 2×2 minor of a 3×2 ones matrix has permanent 2! = 2.
  EXPECT_EQ(sub_permanents_fl(column), Eigen::Vector2d(7.0, 3.0));
  EXPECT_EQ(sub_permanents_fl(PermanentMatrix<double>::Ones(3, 2)), Eigen::Vector3d(2.0, 2.0, 2.0));
  // One row and no column: the minor left is empty.
  const PermanentMatrix<cd> empty(1, 0);
  const Eigen::VectorXcd one = sub_permanents_cx(empty);
  ASSERT_EQ(one.size(), 1);
  // The only minor is 0×0, whose permanent is the empty product 1.
  EXPECT_EQ(one(0), cd(1.0));
}

TEST_F(SubPermanentsTest, RowOperationsActOnTheResults) {
  std::mt19937 gen(137);
  const auto a = random_matrix<cd>(11, 10, gen);
  const Eigen::VectorXcd base = sub_permanents_cx(a);
  PermanentMatrix<cd> swapped = a;
  swapped.row(2).swap(swapped.row(7));
  const Eigen::VectorXcd after_swap = sub_permanents_cx(swapped);
  // A row permutation leaves a permanent unchanged, so the minor without row 2 of the swapped
  // matrix equals the minor without row 7 of the original.
  EXPECT_LE(std::abs(after_swap(2) - base(7)), 1e-12 * std::abs(base(7)));
  EXPECT_LE(std::abs(after_swap(7) - base(2)), 1e-12 * std::abs(base(2)));
  PermanentMatrix<cd> scaled = a;
  const cd c(0.5, -2.0);
  // Every minor except the one that drops row 4 still contains row 4, so only output 4 stays
  // unscaled.
  for (int j = 0; j < 10; ++j) scaled(4, j) *= c;
  const Eigen::VectorXcd after_scale = sub_permanents_cx(scaled);
  for (int r = 0; r <= 10; ++r) {
    const cd expected = r == 4 ? base(r) : c * base(r);
    EXPECT_LE(std::abs(after_scale(r) - expected), 1e-12 * std::abs(expected)) << r;
  }
}

TEST_F(SubPermanentsTest, WrongShapesAreRefused) {
  // Both a square 3×3 and a 4×2 input break the (N+1)×N rule and throw runtime_error.
  EXPECT_THROW_MSG(sub_permanents_fl(PermanentMatrix<double>::Ones(3, 3)), std::runtime_error,
                   "Input should have size [N+1,N], got [3,3]");
  EXPECT_THROW_MSG(sub_permanents_cx(PermanentMatrix<cd>::Ones(4, 2)), std::runtime_error,
                   "Input should have size [N+1,N], got [4,2]");
}

TEST_F(SubPermanentsTest, KernelStopsWhenTheFlagIsRaised) {
  std::mt19937 gen(137);
  for (int n : {3, 12}) {  // plain and vectorised walks
    const auto a = random_matrix<cd>(n + 1, n, gen);
    Eigen::VectorXcd out(n + 1);
    // The flag is raised before the call, so both precisions must throw at their first check, for
    // n = 3 and n = 12 alike.
    InterruptSignalHandler::interrupted = true;
    EXPECT_THROW_MSG(sub_permanents<cd>(a.data(), n, out.data()), KeyboardInterruptException,
                     "Process interrupted by user.");
    const PermanentMatrix<cf> single = a.cast<cf>();
    Eigen::VectorXcf out_f(n + 1);
    EXPECT_THROW_MSG(sub_permanents<cf>(single.data(), n, out_f.data()), KeyboardInterruptException,
                     "Process interrupted by user.");
  }
  // A single column needs no pass and never looks at the flag.
  PermanentMatrix<cd> column(2, 1);
  column << 1.0, 2.0;
  Eigen::VectorXcd out(2);
  // The flag is still raised from the loop here, yet the n = 1 call returns the swapped column.
  sub_permanents<cd>(column.data(), 1, out.data());
  EXPECT_EQ(out, Eigen::Vector2cd(2.0, 1.0));
}

TEST_F(SubPermanentsTest, AScopeClearsAStaleFlag) {
  InterruptSignalHandler::interrupted = true;
  const InterruptSignalHandler::Scope scope;
  // The Scope clears the flag raised just before it; every 3×3 minor of ones has permanent 3! = 6.
  EXPECT_EQ(sub_permanents_fl(PermanentMatrix<double>::Ones(4, 3)), Eigen::Vector4d(6.0, 6.0, 6.0, 6.0));
  EXPECT_FALSE(InterruptSignalHandler::interrupted.load());
}

TEST_F(SubPermanentsTest, RaisingTheFlagDuringARunInterruptsIt) {
  // 2^33 sign vectors: minutes of work unless the flag stops it.
  const PermanentMatrix<cd> a = PermanentMatrix<cd>::Constant(35, 34, cd(0.1, 0.2));
  std::thread raiser([] {
    // A second thread raises the flag 20 ms into the run.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    InterruptSignalHandler::interrupted = true;
  });
  EXPECT_THROW_MSG(sub_permanents_cx(a), KeyboardInterruptException, "Process interrupted by user.");
  // Joining before the test ends makes sure the write has happened before TearDown clears the
  // flag, so it cannot leak into a later test.
  raiser.join();
}

}  // namespace
