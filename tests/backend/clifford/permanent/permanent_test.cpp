/*
 * Tests the exact permanent routines permanent_fl, permanent_cx and permanent_in, the Glynn kernel
 * permanentGlynn, the Ryser range kernel permanentRyserChunk and the Gray-code column tracker
 * dec2idxarr. Results are checked against a sum over permutations (brute_force), Ryser terms
 * summed one by one, or a long-double Glynn sum. Most tests first set
 * config.compute_max_thread_count, because the worker count can choose the method and the split
 * into chunks. Other tests cover size limits, 64-bit overflow, null and strided inputs, and,
 * through ThreadStartFailure, whether a sum starts workers at all.
 */
#include "backend/clifford/permanent/permanent.hpp"

#include <cmath>
#include <complex>
#include <optional>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>

#include "backend/clifford/permanent/reference_permanents.hpp"
#include "runtime/config.hpp"
#include "runtime/memory.hpp"
#include "runtime/parallel.hpp"
#include "test_util.hpp"

#include <fmt/format.h>

namespace {

using cd = std::complex<double>;
using namespace permanent_reference;

using PermanentTest = RestoresConfig<>;

// ---- every method name × every worker count against the sum over permutations

class PermanentMethods : public RestoresConfig<::testing::TestWithParam<std::tuple<std::string, std::uint32_t>>> {
 protected:
  // Applies the case's worker count before each test body runs; gen_ restarts at seed 137 for
  // every case.
  void SetUp() override { config.compute_max_thread_count = std::get<1>(GetParam()); }
  std::mt19937 gen_{137};
};

TEST_P(PermanentMethods, RealAndComplexMatchBruteForce) {
  const std::string& ptype = std::get<0>(GetParam());
  for (int n : {1, 2, 5, 8}) {
    const auto real = random_matrix<double>(n, n, gen_);
    const double expected = brute_force(real);
    // Every method name, including the unknown "x", the capitalised "Glynn" and the empty default,
    // must match brute force. The tolerance is relative, but absolute when the value is below 1 in
    // magnitude.
    EXPECT_NEAR(permanent_fl(real, ptype), expected, 1e-12 * std::max(1.0, std::abs(expected))) << n;
    const auto cplx = random_matrix<cd>(n, n, gen_);
    const cd expected_cx = brute_force(cplx);
    EXPECT_LE(std::abs(permanent_cx(cplx, ptype) - expected_cx), 1e-12 * std::max(1.0, std::abs(expected_cx))) << n;
  }
}

TEST_P(PermanentMethods, IntegerMatchesBruteForceOrRefusesGlynn) {
  const std::string& ptype = std::get<0>(GetParam());
  const std::uint32_t threads = std::get<1>(GetParam());
  // Glynn is expected for integers only when the name is exactly "glynn", or when it is empty and
  // 1 or 2 workers are set. Every other name and worker count must give the exact integer.
  const bool glynn = ptype == "glynn" || (ptype.empty() && (threads == 1 || threads == 2));
  for (int n : {1, 2, 5, 8}) {
    const auto a = random_matrix<long long>(n, n, gen_);
    if (glynn)
      EXPECT_THROW_MSG(permanent_in(a, ptype), std::invalid_argument, "Cannot use Glynn for int");
    else
      EXPECT_EQ(permanent_in(a, ptype), brute_force(a)) << n;
  }
}

// Five names times six worker counts make 30 cases, each named like glynn_threads3 or
// default_threads0.
INSTANTIATE_TEST_SUITE_P(NamesAndThreads, PermanentMethods,
                         ::testing::Combine(::testing::Values("glynn", "ryser", "Glynn", "x", ""),
                                            ::testing::Values(0u, 1u, 2u, 3u, 8u, 16u)),
    testutil::named_by([](const std::tuple<std::string, std::uint32_t>& c) {
      const std::string ptype = std::get<0>(c);
      return fmt::format("{}_threads{}", ptype.empty() ? "default" : ptype, std::get<1>(c));
    }));

// ---- sizes where the vectorised walks take over

TEST_F(PermanentTest, LargerMatricesAgreeWithExtendedPrecisionGlynn) {
  std::mt19937 gen(137);
  for (int n : {9, 12, 15}) {
    const auto a = random_matrix<cd>(n, n, gen);
    // For n = 9, 12 and 15, the reference is Glynn's sum in long double, rounded to double.
    const cd expected = to_double(glynn_long_double(a));
    EXPECT_LE(std::abs(permanentGlynn<cd>(a) - expected), 1e-12 * std::abs(expected)) << n;
    const PermanentMatrix<double> re = a.real();
    // The real-part reference runs the real matrix through the same complex long-double sum and
    // keeps the real part.
    const double expected_re = static_cast<double>(glynn_long_double(re.cast<cd>()).real());
    EXPECT_NEAR(permanentGlynn<double>(re), expected_re, 1e-12 * std::abs(expected_re)) << n;
    for (std::uint32_t threads : {1u, 3u, 8u}) {
      config.compute_max_thread_count = threads;
      // Ryser adds terms far larger than the result: a looser bound at these sizes.
      EXPECT_LE(std::abs(permanent_cx(a, "ryser") - expected), 1e-9 * std::abs(expected)) << n << " " << threads;
      EXPECT_NEAR(permanent_fl(re, "ryser"), expected_re, 1e-9 * std::abs(expected_re)) << n << " " << threads;
    }
  }
}

TEST_F(PermanentTest, IntegerRyserIsExactOnEveryThreadCount) {
  std::mt19937 gen(137);
  const auto a = random_matrix<long long>(13, 13, gen);
  // The reference sums all Ryser subsets from 1 up to 2^13 in one range. Each worker count splits
  // those subsets differently, yet the integer result must be identical.
  const long long expected = ryser_terms(a, 1, std::uint64_t{1} << 13);
  for (std::uint32_t threads : {1u, 3u, 5u, 8u, 16u}) {
    config.compute_max_thread_count = threads;
    EXPECT_EQ(permanent_in(a, "ryser"), expected) << threads;
  }
}

TEST_F(PermanentTest, AllOnesIntegerMatrixGivesFactorial) {
  config.compute_max_thread_count = 4;
  long long factorial = 1;
  // The permanent of an all-ones n×n matrix is n!. 20! is about 2.4e18 and still fits in a long
  // long, while 21! would not, so the loop stops at 20.
  for (int n = 1; n <= 20; ++n) {
    factorial *= n;
    const PermanentMatrix<long long> ones = PermanentMatrix<long long>::Ones(n, n);
    EXPECT_EQ(permanent_in(ones, ""), factorial) << n;
  }
}

TEST_F(PermanentTest, ClosedFormsOfSmallMatrices) {
  for (std::uint32_t threads : {1u, 2u, 8u}) {
    config.compute_max_thread_count = threads;
    PermanentMatrix<double> one(1, 1);
    one << -2.5;
    PermanentMatrix<double> two(2, 2);
    two << 1, 2, 3, 4;
    for (const char* ptype : {"glynn", "ryser"}) {
      EXPECT_EQ(permanent_fl(one, ptype), -2.5);
      // A 1×1 permanent is its entry, and [[1,2],[3,4]] gives 1·4 + 2·3 = 10, exact on both
      // methods.
      EXPECT_EQ(permanent_fl(two, ptype), 10.0);
      EXPECT_EQ(permanent_cx(two.cast<cd>(), ptype), cd(10.0));
    }
    PermanentMatrix<long long> two_in(2, 2);
    two_in << 1, 2, 3, 4;
    EXPECT_EQ(permanent_in(two_in, "ryser"), 10);
  }
}

TEST_F(PermanentTest, OverflowingRowSumsStillGiveTheExactPermanent) {
  PermanentMatrix<long long> a(2, 2);
  // The permanent is 2^62·(−1) + 2^62·1 = 0, but Ryser's row sum over both columns reaches 2^63
  // and overflows. The exact 0 must still come out.
  a << (1LL << 62), (1LL << 62), 1, -1;
  for (std::uint32_t threads : {0u, 1u, 3u, 8u}) {
    config.compute_max_thread_count = threads;
    EXPECT_EQ(permanent_in(a, "ryser"), 0) << threads;
  }
  // A permanent beyond 64 bits comes back modulo 2^64.
  std::mt19937 gen(137);
  PermanentMatrix<long long> big(7, 7);
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c < 7; ++c) big(r, c) = std::uniform_int_distribution<long long>(1LL << 40, 1LL << 50)(gen);
  // Entries between 2^40 and 2^50 make the 7×7 permanent far exceed 64 bits, so the comparison
  // uses brute force taken modulo 2^64.
  EXPECT_EQ(permanent_in(big, "ryser"), brute_force_wrapped(big));
}

TEST_F(PermanentTest, NonSquareInputsAreRefusedWhateverTheMethod) {
  const PermanentMatrix<double> a = PermanentMatrix<double>::Ones(2, 3);
  for (const char* ptype : {"glynn", "ryser", ""}) {
    // A 2×3 input is refused for every element type and every method name.
    EXPECT_THROW_MSG(permanent_fl(a, ptype), std::runtime_error, "Input should have size [N,N]");
    EXPECT_THROW_MSG(permanent_cx(a.cast<cd>(), ptype), std::runtime_error, "Input should have size [N,N]");
    EXPECT_THROW_MSG(permanent_in(a.cast<long long>(), ptype), std::runtime_error, "Input should have size [N,N]");
  }
}

TEST_F(PermanentTest, EmptyMatrixHasPermanentOneOnEveryRoute) {
  const PermanentMatrix<double> empty(0, 0);
  // The 0×0 matrix has permanent 1, since its one empty permutation contributes an empty product.
  EXPECT_EQ(permanentGlynn<double>(empty), 1.0);
  for (std::uint32_t threads : {0u, 1u, 2u, 3u, 8u}) {
    config.compute_max_thread_count = threads;
    EXPECT_EQ(permanent_fl(empty, "ryser"), 1.0) << threads;
    EXPECT_EQ(permanent_cx(empty.cast<cd>(), "ryser"), cd(1.0)) << threads;
    EXPECT_EQ(permanent_in(empty.cast<long long>(), "ryser"), 1) << threads;
  }
}

TEST_F(PermanentTest, UnusableWorkerCountsFallBackToOneWorker) {
  std::mt19937 gen(137);
  const auto a = random_matrix<long long>(6, 6, gen);
  const PermanentMatrix<double> real = a.cast<double>();
  // 2^31 and above read as negative counts; they must not yield 0.
  for (std::uint32_t threads : {0x80000000u, 0xffffffffu}) {
    config.compute_max_thread_count = threads;
    // The default method on a 6×6 integer matrix, and on its double copy, must still equal brute
    // force.
    EXPECT_EQ(permanent_in(a, ""), brute_force(a));
    EXPECT_EQ(permanent_fl(real, ""), static_cast<double>(brute_force(a)));
  }
}

TEST_F(PermanentTest, RyserRefusesSizesBeyondItsSubsetCounter) {
  const PermanentMatrix<double> a = PermanentMatrix<double>::Ones(64, 64);
  EXPECT_THROW_MSG(permanent_fl(a, "ryser"), std::invalid_argument,
                   "Ryser's formula supports at most 63 rows and columns");
  // The message shows that the default integer route also uses Ryser and hits the same 63-row
  // limit at 64.
  EXPECT_THROW_MSG(permanent_in(a.cast<long long>(), ""), std::invalid_argument,
                   "Ryser's formula supports at most 63 rows and columns");
}

TEST_F(PermanentTest, GlynnRefusesSizesBeyondItsSignCounter) {
  // The identity's permanent is 1; a wrapped counter would answer 0 at once.
  const PermanentMatrix<double> a = PermanentMatrix<double>::Identity(80, 80);
  // 80 rows exceed Glynn's 64-row limit, so an explicit "glynn" call must throw rather than
  // return.
  EXPECT_THROW_MSG(permanent_fl(a, "glynn"), std::invalid_argument,
                   "Glynn's formula supports at most 64 rows and columns");
}

TEST_F(PermanentTest, NullDataIsRefusedOnTheRyserRoute) {
  // A 2×2 view over a null pointer, to test the check the Ryser route makes before reading A.
  const Eigen::Map<const PermanentMatrix<double>> null_view(nullptr, 2, 2);
  EXPECT_THROW_MSG(permanent_fl(null_view, "ryser"), std::invalid_argument, "A is null");
}

TEST_F(PermanentTest, StridedViewsReadTheRightEntries) {
  std::mt19937 gen(137);
  const auto wide = random_matrix<double>(9, 12, gen);
  // A 9×9 view into the wider 9×12 matrix. The packed copy supplies the reference, so both methods
  // must read the view's own entries rather than assume packed storage.
  const PermanentView<double> block = wide.block(0, 0, 9, 9);
  const PermanentMatrix<double> packed = block;
  const double expected = brute_force(packed);
  config.compute_max_thread_count = 3;
  EXPECT_NEAR(permanent_fl(block, "ryser"), expected, 1e-12 * std::abs(expected));
  EXPECT_NEAR(permanent_fl(block, "glynn"), expected, 1e-12 * std::abs(expected));
}

// ---- where the chunks run: on workers only where a chunk outlasts a worker's start

enum class Kind { Int, Real, Complex };

struct WhereCase {
  Kind kind;
  const char* ptype;
  int n;
  std::uint32_t threads;
  bool workers;  // whether the sum starts worker threads
};

std::string describe(const WhereCase& c) {
  // Builds case names such as complex_ryser_n8_threads16, with default standing for an empty
  // method name.
  const char* kind = c.kind == Kind::Int ? "int" : c.kind == Kind::Real ? "real" : "complex";
  return fmt::format("{}_{}_n{}_threads{}", kind, *c.ptype ? c.ptype : "default", c.n, c.threads);
}
void PrintTo(const WhereCase& c, std::ostream* os) { *os << describe(c); }

class WhereChunksRun : public RestoresConfig<::testing::TestWithParam<WhereCase>> {};

// A small sum starts no worker; a large one spreads its chunks over workers, and where the system
// refuses to start one, computes them on the threads it has: the same value either way.
TEST_P(WhereChunksRun, SmallSumsStartNoWorker) {
  const WhereCase& c = GetParam();
  config.compute_max_thread_count = c.threads;
  std::mt19937 gen(137);
  const auto a = random_matrix<cd>(c.n, c.n, gen);
  const PermanentMatrix<double> re = a.real();
  const auto in = random_matrix<long long>(c.n, c.n, gen);
  const auto run = [&] {
    switch (c.kind) {
      case Kind::Int: return cd(static_cast<double>(permanent_in(in, c.ptype)));
      case Kind::Real: return cd(permanent_fl(re, c.ptype));
      default: return permanent_cx(a, c.ptype);
    }
  };
  // Armed to refuse a thread start during the first run only. happened() then shows whether that
  // run tried to start a worker, and reset() destroys the refusal so the second run starts workers
  // freely.
  std::optional<ThreadStartFailure> refused(std::in_place, 0);
  const cd value = run();
  EXPECT_EQ(refused->happened(), c.workers);
  refused.reset();
  if (c.workers) {  // too large for the sum over permutations: the same bits as on every worker
    EXPECT_EQ(value, run());
    return;
  }
  // With no workers, sizes are small enough for brute force: integers are compared after
  // conversion to double, and reals through a complex value.
  const cd expected = c.kind == Kind::Int    ? cd(static_cast<double>(brute_force(in)))
                      : c.kind == Kind::Real ? cd(brute_force(re))
                                             : brute_force(a);
  EXPECT_LE(std::abs(value - expected), 1e-12 * std::abs(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, WhereChunksRun,
    ::testing::Values(WhereCase{Kind::Complex, "", 2, 8, false}, WhereCase{Kind::Complex, "ryser", 3, 3, false},
                      WhereCase{Kind::Complex, "ryser", 8, 16, false}, WhereCase{Kind::Int, "", 8, 8, false},
                      WhereCase{Kind::Real, "", 9, 8, false}, WhereCase{Kind::Int, "ryser", 9, 3, false},
                      WhereCase{Kind::Complex, "", 20, 8, true}, WhereCase{Kind::Real, "ryser", 22, 3, true},
                      WhereCase{Kind::Int, "", 22, 8, true}),
    testutil::named_by([](const WhereCase& c) { return describe(c); }));

// ---- the chunk kernel and its column list

TEST(PermanentRyserChunk, AnyRangeEqualsItsTermsSummedDirectly) {
  std::mt19937 gen(137);
  const auto a = random_matrix<long long>(12, 12, gen);
  const std::uint64_t total = std::uint64_t{1} << 12;
  // The ranges include one starting at 0, one ending exactly at 2^12, and short ones that cross no
  // power of two.
  const std::uint64_t ranges[][2] = {{1, total}, {0, total}, {37, 3001}, {1024, 2048}, {5, 9}, {4000, total}};
  for (const auto& range : ranges)
    EXPECT_EQ(permanentRyserChunk(a.data(), range[0], range[1], 12), ryser_terms(a, range[0], range[1]))
        << range[0] << ".." << range[1];
  // An empty range (9 to 9) and a reversed range (10 to 3) each contribute nothing.
  EXPECT_EQ(permanentRyserChunk(a.data(), 9, 9, 12), 0);
  EXPECT_EQ(permanentRyserChunk(a.data(), 10, 3, 12), 0);
}

TEST(Dec2idxarr, FollowsTheGrayCodeOneColumnAtATime) {
  std::vector<int> columns(6, 0);
  int change = 7;
  // With count 0, the list is rebuilt from every set bit of 0b101101, giving columns 0, 2, 3 and
  // 5. change is reset to 0 to show the caller a fresh list.
  int count = dec2idxarr(columns, change, 0b101101, 0);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(change, 0);  // a fresh list: the caller recomputes
  EXPECT_EQ(std::vector<int>(columns.begin(), columns.begin() + 4), (std::vector<int>{0, 2, 3, 5}));
  count = 0;
  for (unsigned long i = 1; i < 64; ++i) {
    const unsigned long prev = (i - 1) ^ ((i - 1) >> 1);
    const unsigned long gray = i ^ (i >> 1);
    // The walk passes each Gray code gray(i) = i ^ (i >> 1) with the previous count. The list must
    // then hold exactly the set bits of gray, in ascending order.
    count = dec2idxarr(columns, change, gray, count);
    ASSERT_EQ(count, __builtin_popcountl(gray));
    for (int m = 0, c = 0; c < 6; ++c) {
      if ((gray >> c) & 1) {
        ASSERT_EQ(columns[m++], c) << i;
      }
    }
    if (i == 1) continue;  // first call of a walk: rebuilt
    const int flipped = __builtin_ctzl(gray ^ prev);
    // change encodes the one flipped column: flipped + 1 when it was added, ~flipped when it was
    // removed. From gray 1 to 3, column 1 is added, so change is 2; from 3 to 2, column 0 is
    // removed, so change is ~0, that is −1.
    EXPECT_EQ(change, (gray >> flipped) & 1 ? flipped + 1 : ~flipped) << i;
  }
  // Gray code 0 has no set bits, so the list empties and 0 is returned whatever the previous
  // count.
  EXPECT_EQ(dec2idxarr(columns, change, 0, 3), 0);
}

// ---- accuracy on unitary matrices of boson-sampling size

using UnitaryAccuracy = RestoresConfig<::testing::TestWithParam<int>>;

TEST_P(UnitaryAccuracy, Size24AgainstExtendedPrecision) {
  const int n = 24;
  std::mt19937 gen(137);
  const auto u = haar_unitary(GetParam(), gen);
  // The top-left 24×24 block of a Haar unitary of size 24 or 48.
  const PermanentMatrix<cd> a = u.block(0, 0, n, n);
  const cd expected = to_double(glynn_long_double(a));
  config.compute_max_thread_count = 1;
  EXPECT_LE(std::abs(permanentGlynn<cd>(a) - expected), 1e-12 * std::abs(expected));
  // Glynn, run directly and through the default route on one worker, must meet the 1e-12 relative
  // bound.
  EXPECT_LE(std::abs(permanent_cx(a, "") - expected), 1e-12 * std::abs(expected));
  // Ryser's terms reach ~1 while the permanent is ~1e-5, so its rounding scales
  // with the root of the sum of the squared terms, not with the result.
  std::vector<cd> sums(n);
  double squares = 0;
  for (std::uint64_t i = 1; i < (std::uint64_t{1} << n); ++i) {
    const int z = __builtin_ctzll(i);
    // Column z = ctz(i) is the one that flips at step i; it enters the subset when that bit of
    // gray(i) is set and leaves otherwise.
    const bool added = ((i ^ (i >> 1)) >> z) & 1;
    double squared = 1;
    for (int r = 0; r < n; ++r) {
      sums[r] += added ? a(r, z) : -a(r, z);
      squared *= std::norm(sums[r]);
    }
    // The product of |row sum|² over all rows is the squared magnitude of this subset's Ryser
    // term, added into squares.
    squares += squared;
  }
  config.compute_max_thread_count = 8;
  // Ryser on eight workers is held to a bound of 4·n·epsilon times the root of the summed squared
  // terms, not one relative to the result.
  EXPECT_LE(std::abs(permanent_cx(a, "ryser") - expected),
            4 * n * std::numeric_limits<double>::epsilon() * std::sqrt(squares));
}

// The whole 24×24 unitary, and a 24×24 block of a 48×48 one.
INSTANTIATE_TEST_SUITE_P(HaarUnitaries, UnitaryAccuracy, ::testing::Values(24, 48),
    testutil::named_by([](int m) { return fmt::format("m{}", m); }));

}  // namespace
