/*
 * Tests FsArray, which enumerates the Fock states of m modes and n photons in a fixed order,
 * optionally keeping only those an FsMask accepts. A constant array can be iterated before its
 * buffer exists, in which case the iterator walks the space itself; indexing and find produce or
 * read the generated buffer, and the tests check that both paths give the same states. The tests
 * also cover counts against the binomial C(m + n - 1, n), lookup errors, overflow and parameter
 * limits, long states as views, copying, and factorial normalisation.
 */
#include "states/fs_array.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <list>
#include <string>
#include <vector>

namespace {

FockState fs(const std::vector<int>& counts) { return FockState(counts); }

using Code = std::vector<unsigned char>;

Code code_of(const FockState& s) { return Code(s.code().begin(), s.code().end()); }

// Each dereferenced state is copied out through emplace_back, so the result does not depend on the
// array's iteration state.
std::vector<FockState> states_of(const FsArray& a) {
  std::vector<FockState> out;
  for (auto it = a.begin(); it != a.end(); ++it) out.emplace_back(*it);
  return out;
}

/// C(a, b) from Pascal's triangle, exact in 128 bits for the sizes used here.
unsigned __int128 binomial(int a, int b) {
  // Out-of-range b, including every a < 0, gives 0, which the count test relies on.
  if (b < 0 || b > a) return 0;
  std::vector<unsigned __int128> row(static_cast<std::size_t>(b) + 1, 0);
  row[0] = 1;
  // j runs downward so row[j - 1] still holds the previous row when row[j] is updated; C(4, 2)
  // goes through rows [1,1,0], [1,2,1], [1,3,3], [1,4,6].
  for (int i = 1; i <= a; ++i)
    for (int j = std::min(i, b); j > 0; --j) row[static_cast<std::size_t>(j)] += row[static_cast<std::size_t>(j) - 1];
  return row[static_cast<std::size_t>(b)];
}

TEST(FsArray, ThreeModesTwoPhotonsInNaturalOrder) {
  const FsArray a(3, 2);
  EXPECT_EQ(a.count(), 6u);
  // size() is in bytes: 6 states of 2 code bytes each.
  EXPECT_EQ(a.size(), 12u);
  // Iterating before generation walks the space itself; afterwards it reads the buffer.
  const std::vector<FockState> walked = states_of(a);
  const std::vector<Code> expected{{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
  ASSERT_EQ(walked.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(code_of(walked[i]), expected[i]);
    EXPECT_EQ(code_of(a[i]), expected[i]);
    EXPECT_EQ(Code(a.get_buffer(i), a.get_buffer(i) + 2), expected[i]);
  }
  EXPECT_EQ(states_of(a), walked);
  // Code {1, 2} is the fifth entry of expected, so its index is 4.
  EXPECT_EQ(a.find_idx(fs({0, 1, 1})), 4u);
  EXPECT_EQ(*a.find(fs({0, 1, 1})), fs({0, 1, 1}));
  // A state with the right mode count but the wrong photon count is simply absent, unlike a wrong
  // mode count, which throws (see LookupErrors).
  EXPECT_TRUE(a.find(fs({0, 3, 0})) == a.end());
}

TEST(FsArray, MaskKeepsMatchingStatesInOrder) {
  // The expected order follows the codes {0,1,1}, {0,1,2}, {0,2,2}.
  const FsArray a(3, 3, FsMask(3, 3, std::string("1**")));
  const std::vector<FockState> expected{fs({1, 2, 0}), fs({1, 1, 1}), fs({1, 0, 2})};
  EXPECT_EQ(a.count(), 3u);
  EXPECT_EQ(states_of(a), expected);  // walked without a buffer
  for (unsigned long long i = 0; i < 3; ++i) {
    // These indexed reads are the only thing between the two walks, so they are what makes the
    // second walk read the buffer.
    EXPECT_EQ(a[i], expected[i]);
    EXPECT_EQ(a.find_idx(expected[i]), i);
  }
  EXPECT_EQ(states_of(a), expected);  // read from the buffer
  EXPECT_EQ(a.find_idx(fs({3, 0, 0})), fs_npos);
}

TEST(FsArray, MaskedCountEqualsFilteredEnumeration) {
  // Two alternative conditions with mode 1 unbounded; the reference filters the full space with
  // the same incomplete match.
  const FsMask mask(4, 3, std::list<std::string>{"1*0*", "*2**"}, {1});
  const FsArray masked(4, 3, mask);
  std::vector<FockState> kept;
  for (const FockState& s : states_of(FsArray(4, 3)))
    if (mask.match(s, true)) kept.push_back(s);
  EXPECT_EQ(masked.count(), kept.size());
  EXPECT_EQ(states_of(masked), kept);
  // An iterator placed at a position before generation walks to the same state.
  for (unsigned long long p = 0; p < kept.size(); ++p) EXPECT_EQ(*FsArray::const_iterator(&masked, p), kept[p]);
}

TEST(FsArray, EmptyAndVacuumSpaces) {
  const FsArray vacuum(4, 0);
  EXPECT_EQ(vacuum.count(), 1u);
  // The vacuum has one state with zero code bytes, so the buffer is empty.
  EXPECT_EQ(vacuum.size(), 0u);
  EXPECT_EQ(states_of(vacuum), std::vector<FockState>{FockState(4)});
  EXPECT_EQ(vacuum.find_idx(FockState(4)), 0u);
  EXPECT_EQ(vacuum.find_idx(fs({0, 1, 0, 0})), fs_npos);
  EXPECT_EQ(vacuum[0], FockState(4));

  const FsArray none(0, 3);
  EXPECT_EQ(none.count(), 0u);
  EXPECT_TRUE(none.begin() == none.end());
  EXPECT_EQ(FsArray(0, 3, FsMask(0, 3, std::string(""))).count(), 0u);
  // Zero modes with zero photons still holds the single empty state, while zero modes with photons
  // holds none.
  EXPECT_EQ(FsArray(0, 0).count(), 1u);

  // A mask that rejects the vacuum leaves nothing to find.
  const FsArray rejected(2, 0, FsMask(2, 0, std::string("1*")));
  EXPECT_EQ(rejected.count(), 0u);
  EXPECT_EQ(rejected.find_idx(FockState(2)), fs_npos);
}

TEST(FsArray, CountsFollowTheBinomialFormula) {
  for (int m = 0; m <= 7; ++m)
    for (int n = 0; n <= 6; ++n) {
      const FsArray a(m, n);
      // n == 0 is special-cased because binomial(m - 1, 0) is 0 when m is 0, yet FsArray(0, 0)
      // counts one state.
      const unsigned long long expected = n == 0 ? 1 : static_cast<unsigned long long>(binomial(m + n - 1, n));
      EXPECT_EQ(a.count(), expected) << "m=" << m << " n=" << n;
      EXPECT_EQ(states_of(a).size(), expected) << "m=" << m << " n=" << n;
    }
  for (auto [m, n] : {std::pair{20, 10}, {256, 4}, {2, 256}, {100, 12}, {11, 217}})
    EXPECT_EQ(FsArray(m, n).count(), static_cast<unsigned long long>(binomial(m + n - 1, n))) << m << " " << n;
}

TEST(FsArray, OverflowIsCaughtOnTheIntermediateProduct) {
  // C(228, 218) fits 64 bits, but C(227, 217) * 228 does not.
  ASSERT_LT(binomial(228, 218), static_cast<unsigned __int128>(~0ULL));
  EXPECT_THROW_MSG(FsArray(11, 218), std::runtime_error, "FsArray overflow with m=11 n=218");
  EXPECT_THROW_MSG(FsArray(256, 256), std::runtime_error, "FsArray overflow with m=256 n=256");
}

TEST(FsArray, RejectsModeAndPhotonCountsOutsideTheStateLimits) {
  // The accepted range is 0 to 256 for both m and n: 256 passes in the test above, while 257 and
  // negatives are rejected.
  for (auto [m, n] : {std::pair{257, 1}, {-1, 2}, {3, -1}, {3, 257}, {-5, -5}})
    EXPECT_THROW_MSG(FsArray(m, n), std::invalid_argument,
                     "Invalid FsArray parameters (m=" + std::to_string(m) + " n=" + std::to_string(n) + ")");
}

TEST(FsArray, LookupErrors) {
  const FsArray a(3, 2);
  EXPECT_THROW_MSG(a.find_idx(fs({1, 1})), std::invalid_argument, "incorrect fock state");
  EXPECT_EQ(a.find_idx(fs({1, 1, 1})), fs_npos);
  // Index 6 equals count(), one past the last state.
  EXPECT_THROW_MSG(a[6], std::out_of_range, "index too large");
  EXPECT_THROW_MSG(a.get_buffer(6), std::out_of_range, "index too large");
  EXPECT_THROW_MSG(FsArray(3, 2, FsMask(2, 2, std::string("1*"))), std::runtime_error,
                   "FsMask::match(): incoherent sizes: FsMask m = 2 / FockState m = 3");
}

TEST(FsArray, LongStatesAreViewsOfTheBuffer) {
  // At 10 photons a state's code is a view into the buffer, while at 8 photons it owns its bytes.
  const FsArray a(3, 10);
  const FsArray short_states(3, 8);
  const FockState s = a[7];
  EXPECT_TRUE(s.code().is_view());
  EXPECT_EQ(s.code().data(), a.get_buffer(7));
  EXPECT_FALSE(short_states[7].code().is_view());
  // A copy owns its bytes and hashes like the view.
  const FockState copy = s;
  EXPECT_FALSE(copy.code().is_view());
  EXPECT_EQ(copy.hash(), s.hash());
  EXPECT_EQ(a.find_idx(copy), 7u);
  for (unsigned long long i = 0; i < a.count(); ++i) ASSERT_EQ(a.find_idx(a[i]), i);
}

TEST(FsArray, CopyCountsAgainAndRegeneratesTheSameBuffer) {
  const FsArray a(5, 4, FsMask(5, 4, std::string("*1***")));
  a.generate();
  const FsArray b(a);
  EXPECT_EQ(b.count(), a.count());
  EXPECT_EQ(b.m(), 5);
  EXPECT_EQ(b.n(), 4);
  for (unsigned long long i = 0; i < a.count(); ++i) EXPECT_EQ(b[i], a[i]);
}

TEST(FsArray, NormCoefsMultiplyBySqrtOfFactorials) {
  const FsArray a(3, 3);
  std::vector<std::complex<double>> coefs(a.count(), {1.0, -2.0});
  EXPECT_EQ(a.norm_coefs(coefs.data()), a.count());
  for (unsigned long long i = 0; i < a.count(); ++i) {
    // For {2, 0, 1} the product is 2!·0!·1! = 2, so both parts scale by sqrt(2).
    const double f = std::sqrt(a[i].prodnfact());
    EXPECT_DOUBLE_EQ(coefs[i].real(), f);
    EXPECT_DOUBLE_EQ(coefs[i].imag(), -2.0 * f);
  }
  EXPECT_DOUBLE_EQ(coefs[a.find_idx(fs({2, 0, 1}))].real(), std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(coefs[a.find_idx(fs({3, 0, 0}))].real(), std::sqrt(6.0));
  EXPECT_DOUBLE_EQ(coefs[a.find_idx(fs({1, 1, 1}))].real(), 1.0);
}

}  // namespace
