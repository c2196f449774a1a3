/*
 * Tests FsMap, which links each state of a smaller FsArray to the state of the larger array that
 * has one more photon in a given mode, storing fs_npos where the target is absent. Link values are
 * checked by hand, against find_idx across masks, at the boundary where links widen from one to
 * two bytes, and through the error order of get. The byte-string hash and compare functors are
 * tested too. Physics tests chain compute_slos_layer steps from the vacuum, one per input photon,
 * and compare the resulting amplitudes with the Hong–Ou–Mandel dip and with permanents of unitary
 * submatrices.
 */
#include "states/fs_map.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

FockState fs(const std::vector<int>& counts) { return FockState(counts); }

using cd = std::complex<double>;
/// Dense row-major complex matrix: (row, col).
struct Matrix {
  int m;
  std::vector<cd> a;
  explicit Matrix(int size) : m(size), a(static_cast<std::size_t>(size * size)) {}
  cd& operator()(int r, int c) { return a[static_cast<std::size_t>(r * m + c)]; }
  cd operator()(int r, int c) const { return a[static_cast<std::size_t>(r * m + c)]; }
  const cd* data() const { return a.data(); }
};

/// A random interferometer: phases and beam splitters on neighbouring modes, layer after layer,
/// so the matrix is unitary by construction.
Matrix random_unitary(int m, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);
  Matrix u(m);
  for (int i = 0; i < m; ++i) u(i, i) = 1;
  for (int layer = 0; layer < 2 * m; ++layer)
    for (int i = layer % 2; i + 1 < m; i += 2) {
      const double theta = angle(rng), phi = angle(rng);
      const cd e = std::polar(1.0, phi);
      for (int c = 0; c < m; ++c) {
        // Both old row values are read before either is written, so the second update does not see
        // the new top row.
        const cd top = u(i, c), bottom = u(i + 1, c);
        u(i, c) = e * std::cos(theta) * top - std::sin(theta) * bottom;
        u(i + 1, c) = e * std::sin(theta) * top + std::cos(theta) * bottom;
      }
    }
  return u;
}

/// Output amplitudes of every state of n photons for `input` through u, by one FsMap step per
/// input photon from the vacuum, then the factorial normalisation.
std::vector<cd> slos_amplitudes(const Matrix& u, const FockState& input) {
  const int m = u.m;
  const int n = input.n();
  std::vector<std::unique_ptr<FsArray>> arrays;
  // Each FsArray is heap-held, so its address stays fixed as the vector grows and the FsMaps built
  // on it still point at it.
  for (int k = 0; k <= n; ++k) arrays.push_back(std::make_unique<FsArray>(m, k));
  std::vector<cd> layer{cd(1.0 / std::sqrt(input.prodnfact()), 0.0)};
  for (int k = 0; k < n; ++k) {
    const FsMap map(*arrays[k + 1], *arrays[k], false);
    std::vector<cd> next(arrays[k + 1]->count());
    // input.code()[k] is the mode of the k-th input photon, which is the column of u this step
    // applies; the outputs fill the (k + 1)-photon array's order.
    map.compute_slos_layer(u.data(), m, input.code()[k], next.data(), next.size(), layer.data(), layer.size());
    // After the swap, layer holds the k + 1 photon amplitudes for the next step.
    layer.swap(next);
  }
  arrays[n]->norm_coefs(layer.data());
  return layer;
}

/// perm(A) by summing over all permutations.
cd permanent(const Matrix& a) {
  // next_permutation starting from the sorted 0..m-1 visits each of the m! permutations exactly
  // once.
  std::vector<int> perm(static_cast<std::size_t>(a.m));
  std::iota(perm.begin(), perm.end(), 0);
  cd sum = 0;
  do {
    cd prod = 1;
    for (int i = 0; i < a.m; ++i) prod *= a(i, perm[static_cast<std::size_t>(i)]);
    sum += prod;
  } while (std::next_permutation(perm.begin(), perm.end()));
  return sum;
}

TEST(FsMap, LinksFromTheVacuum) {
  const FsArray larger(2, 1), smaller(2, 0);
  const FsMap map(larger, smaller, false);
  EXPECT_EQ(map.link_bytes(), 1);
  EXPECT_EQ(map.count(), 1u);
  EXPECT_EQ(map.m(), 2);
  EXPECT_EQ(map.n(), 0);
  // size() is rows × modes × link bytes: 1 × 2 × 1 = 2.
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.get(0, 0), 0u);
  EXPECT_EQ(map.get(0, 1), 1u);
}

TEST(FsMap, LinksBetweenOneAndTwoPhotons) {
  const FsArray larger(2, 2), smaller(2, 1);
  const FsMap map(larger, smaller, true);
  // The larger array's order is |2,0>, |1,1>, |0,2>; smaller row 1 is |0,1>, so its links are
  // |1,1> at 1 and |0,2> at 2.
  EXPECT_EQ(map.get(0, 0), 0u);  // |1,0> + mode 0 = |2,0>
  EXPECT_EQ(map.get(0, 1), 1u);  // |1,0> + mode 1 = |1,1>
  EXPECT_EQ(map.get(1, 0), 1u);
  EXPECT_EQ(map.get(1, 1), 2u);
}

TEST(FsMap, EveryLinkAddsOnePhoton) {
  const std::optional<FsMask> none;
  const FsMask mask(4, 4, std::string("1*0*"), {0});
  const FsMask other(4, 3, std::string("0***"));
  // (larger mask, smaller mask): unmasked, one mask on both layers, a smaller array missing
  // states, and a masked larger array over an unmasked smaller one.
  for (const auto& [big, small] : {std::pair{none, none}, {std::optional(mask), std::optional(mask)},
                                   {none, std::optional(other)}, {std::optional(mask), none}}) {
    // A masked-out target gives fs_npos from both get and find_idx, so one assertion covers
    // present and absent targets.
    const FsArray larger(4, 4, big), smaller(4, 3, small);
    const FsMap map(larger, smaller, false);
    for (unsigned long long r = 0; r < smaller.count(); ++r)
      for (int k = 0; k < 4; ++k) {
        std::vector<int> counts = smaller[r].to_vect();
        ++counts[static_cast<std::size_t>(k)];
        ASSERT_EQ(map.get(r, k), larger.find_idx(FockState(counts))) << smaller[r].to_str() << " + mode " << k;
      }
  }
}

TEST(FsMap, LinksToMaskedOutStatesAreNpos) {
  // Exactly one photon in mode 0: the larger array keeps |1,1,0> and |1,0,1>.
  const FsMask mask(3, 2, std::string("1**"));
  const FsArray larger(3, 2, mask), smaller(3, 1, mask);
  // The smaller array uses the 2-photon mask incompletely, so all three one-photon states can
  // still complete and stay.
  ASSERT_EQ(larger.count(), 2u);
  ASSERT_EQ(smaller.count(), 3u);
  const FsMap map(larger, smaller, false);
  EXPECT_EQ(map.get(0, 0), fs_npos);  // |2,0,0>
  // Row 0 is |1,0,0>; adding mode 1 gives |1,1,0> at index 0.
  EXPECT_EQ(map.get(0, 1), 0u);
  EXPECT_EQ(map.get(0, 2), 1u);
  EXPECT_EQ(map.get(1, 0), 0u);
  EXPECT_EQ(map.get(1, 1), fs_npos);  // |0,2,0>
  EXPECT_EQ(map.get(2, 2), fs_npos);  // |0,0,2>
}

TEST(FsMap, LinkWidthLeavesRoomForTheSentinel) {
  const FsArray vacuum254(254, 0), larger254(254, 1);
  const FsMap narrow(larger254, vacuum254, true);
  // With 254 targets, one byte is enough; with 255 targets, links take two bytes.
  EXPECT_EQ(narrow.link_bytes(), 1);
  EXPECT_EQ(narrow.get(0, 253), 253u);

  const FsArray vacuum255(255, 0), larger255(255, 1);
  const FsMap wide(larger255, vacuum255, true);
  EXPECT_EQ(wide.link_bytes(), 2);
  EXPECT_EQ(wide.size(), 255u * 2u);
  EXPECT_EQ(wide.get(0, 254), 254u);

  // 2-byte links with a masked-out target still read npos: 255 of the 256 one-photon states.
  const FsMask no_mode0(256, 1, "0" + std::string(255, '*'));
  const FsArray masked(256, 1, no_mode0), vacuum256(256, 0);
  const FsMap map(masked, vacuum256, true);
  EXPECT_EQ(map.link_bytes(), 2);
  EXPECT_EQ(map.get(0, 0), fs_npos);
  // Dropping |1,0,...> shifts every later state down by one, so mode 255 lands at index 254.
  EXPECT_EQ(map.get(0, 255), 254u);
}

TEST(FsMap, GetRejectsBadModesBeforeBadRows) {
  // A mask demanding a photon in mode 0 over zero photons leaves the smaller array empty, so every
  // row is out of range, yet a bad mode is reported first.
  const FsArray larger(3, 1), smaller(3, 0, FsMask(3, 0, std::string("1**")));
  const FsMap map(larger, smaller, false);
  ASSERT_EQ(map.count(), 0u);
  EXPECT_THROW_MSG(map.get(0, 3), std::out_of_range, "mode id too large");
  EXPECT_THROW_MSG(map.get(0, -1), std::out_of_range, "mode id too large");
  EXPECT_THROW_MSG(map.get(0, 0), std::out_of_range, "idx too large");
}

TEST(FsMap, ArraysOfDifferentModeCountsLinkNothing) {
  const FsArray larger(3, 2), smaller(2, 1);
  const FsMap map(larger, smaller, false);
  // Row 1 of the 2-mode array is |0,1>; with mismatched mode counts, every link reads fs_npos.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(map.get(1, k), fs_npos);
}

TEST(FsMap, ByteStringHashAndEquality) {
  const unsigned char text[] = {'a', 'b', 0, 'c'};
  const std::uint64_t djb2_ab = (5381ULL * 33 + 'a') * 33 + 'b';
  // NStrHash{len} runs djb2 over len bytes from seed 5381; -1 stops at the first zero byte, and 0
  // returns the seed.
  EXPECT_EQ(NStrHash{2}(text), djb2_ab);
  EXPECT_EQ(NStrHash{-1}(text), djb2_ab);  // up to the first zero byte
  EXPECT_EQ(NStrHash{0}(text), 5381u);
  const unsigned char other[] = {'a', 'b', 1, 'c'};
  EXPECT_TRUE(NStrCompare{2}(text, other));
  // The arrays agree on their first two bytes and differ at the third.
  EXPECT_FALSE(NStrCompare{3}(text, other));
}

TEST(FsMap, SlosStepFromTheVacuumCopiesAColumn) {
  const Matrix u = random_unitary(3, 137);
  const FsArray larger(3, 1), smaller(3, 0);
  const FsMap map(larger, smaller, false);
  // Prefilling with 9+9i shows that every output is overwritten, not accumulated.
  std::vector<cd> out(3, cd(9, 9));
  const cd one(1.0, 0.0);
  // From vacuum amplitude 1, a photon entering mode 2 reaches the one-photon state in mode k with
  // amplitude u(k, 2).
  map.compute_slos_layer(u.data(), 3, 2, out.data(), out.size(), &one, 1);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(out[static_cast<std::size_t>(k)], u(k, 2));
}

TEST(FsMapPhysics, HongOuMandelDip) {
  const double r = 1.0 / std::sqrt(2.0);
  Matrix bs(2);
  // For |1,1>, the permanent of [[r, r], [r, -r]] is -r² + r² = 0. For |2,0>, it is 2r² = 1,
  // divided by sqrt(2!), so the probability is 0.5.
  bs.a = {r, r, r, -r};
  const std::vector<cd> amps = slos_amplitudes(bs, fs({1, 1}));
  ASSERT_EQ(amps.size(), 3u);  // |2,0>, |1,1>, |0,2>
  EXPECT_NEAR(std::norm(amps[0]), 0.5, 1e-12);
  EXPECT_NEAR(std::abs(amps[1]), 0.0, 1e-15);
  EXPECT_NEAR(std::norm(amps[2]), 0.5, 1e-12);
}

TEST(FsMapPhysics, ThreePhotonsInFourModesMatchPermanents) {
  const Matrix u = random_unitary(4, 137);
  for (const FockState& input : {fs({1, 1, 0, 1}), fs({2, 0, 1, 0}), fs({0, 0, 0, 3})}) {
    const std::vector<cd> amps = slos_amplitudes(u, input);
    const FsArray outputs(4, 3);
    ASSERT_EQ(amps.size(), outputs.count());
    double total = 0;
    for (unsigned long long i = 0; i < outputs.count(); ++i) {
      const FockState t = outputs[i];
      // amplitude = perm(U[rows of t's photons, columns of the input's photons]) / sqrt(t! s!)
      Matrix sub(3);
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) sub(a, b) = u(t.code()[static_cast<std::size_t>(a)], input.code()[static_cast<std::size_t>(b)]);
      const cd expected = permanent(sub) / std::sqrt(t.prodnfact() * input.prodnfact());
      EXPECT_NEAR(std::abs(amps[i] - expected), 0.0, 1e-12) << t.to_str() << " from " << input.to_str();
      total += std::norm(amps[i]);
    }
    // The probabilities over all 20 outputs sum to 1 because u is unitary.
    EXPECT_NEAR(total, 1.0, 1e-12);
  }
}

}  // namespace
