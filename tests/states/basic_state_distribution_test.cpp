/*
 * Tests BasicStateDistribution, a map from FockState to weight, and the free functions over it.
 * These cover pairwise and n-ary products and merges with thresholds, photon capping, mode
 * grouping, normalisation, seeded sampling and the grown_table_bytes memory estimate. Results are
 * mostly compared exactly by expect_same, against tables written by hand or built by
 * brute_force_product, which multiplies in the same order. Sampling tests reseed the shared RNG
 * and compare its engine with a standard mt19937 driven the same way.
 */
#include "states/basic_state_distribution.hpp"

#include "log_capture.hpp"
#include "runtime/rng.hpp"
#include "states/distribution_math.hpp"
#include "test_util.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Counts = std::vector<int>;

FockState fs(const Counts& counts) { return FockState(counts); }

// Exact comparison: every operation here multiplies the same numbers in the same order.
void expect_same(const BasicStateDistribution& actual, const BasicStateDistribution& expected) {
  // Equal sizes plus every expected state being found prove the key sets equal. Values are
  // compared with no tolerance.
  EXPECT_EQ(actual.size(), expected.size());
  for (const auto& [s, p] : expected) {
    const auto it = actual.find(s);
    // A missing state is reported and skipped, so the remaining states are still checked.
    if (it == actual.end()) {
      ADD_FAILURE() << "missing " << s;
      continue;
    }
    EXPECT_EQ(it->second, p) << s;
  }
}

// Random distribution of `size` distinct states of `m` modes and up to 2 photons.
BasicStateDistribution random_distribution(std::mt19937& gen, int m, int size) {
  BasicStateDistribution d;
  std::uniform_real_distribution<double> prob(0.0, 1.0);
  std::uniform_int_distribution<int> count(0, 2);
  // emplace ignores a state already drawn, so the loop draws until size distinct states are in.
  // With counts 0 to 2 there are only 3^m states, so size must not exceed that or the loop never
  // ends.
  while (static_cast<int>(d.size()) < size) {
    Counts counts(static_cast<std::size_t>(m));
    for (int& c : counts) c = count(gen);
    d.emplace(fs(counts), prob(gen));
  }
  return d;
}

// Every tuple of one entry per factor, its probability ((1*p0)*p1)*..., kept when >= t.
BasicStateDistribution brute_force_product(const std::vector<BasicStateDistribution>& list, double t) {
  // The empty state leaves a product unchanged, so after the first factor each entry is that
  // factor's state with weight 1*p.
  BasicStateDistribution partial{{FockState(), 1.0}};
  for (const auto& factor : list) {
    BasicStateDistribution next;
    for (const auto& [x, q] : partial)
      for (const auto& [s, p] : factor) next[x * s] += q * p;
    partial = std::move(next);
  }
  BasicStateDistribution kept;
  // Only the final sums are filtered, and a sum exactly equal to t is kept.
  for (const auto& [s, p] : partial)
    if (p >= t) kept.emplace(s, p);
  return kept;
}

// ---------------------------------------------------------------- n-ary products

TEST(BasicStateDistribution, NaryProductEqualsBruteForceFilteredByThreshold) {
  std::mt19937 gen(137);
  std::uniform_int_distribution<int> factors(2, 4), entries(1, 3), modes(1, 2);
  std::uniform_real_distribution<double> threshold_exponent(-3.0, 0.0);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<BasicStateDistribution> list;
    const int k = factors(gen);
    for (int i = 0; i < k; ++i) list.push_back(random_distribution(gen, modes(gen), entries(gen)));
    // Every fifth trial uses threshold 0, so nothing is dropped. The others draw t between 10^-3
    // and 1.
    const double t = trial % 5 == 0 ? 0.0 : std::pow(10.0, threshold_exponent(gen));
    SCOPED_TRACE("trial " + std::to_string(trial) + ", threshold " + std::to_string(t));
    expect_same(tensor_product(list, t), brute_force_product(list, t));

    // The same check through the list of references, built from the vector's elements.
    BasicStateDistributionRefs refs(list.begin(), list.end());
    expect_same(tensor_product(refs, t), brute_force_product(list, t));
  }
}

TEST(BasicStateDistribution, ThresholdListDividesByLaterMaxima) {
  const BasicStateDistribution d0{{fs({1}), 0.1}}, d1{{fs({1}), 0.5}, {fs({0}), 0.25}}, d2{{fs({2}), 0.2}};
  const std::vector<BasicStateDistribution> list{d0, d1, d2};
  // Each next threshold divides the previous one by a factor's maximum, taken from the end of the
  // list: 1e-3, then /0.2 (d2's maximum), then /0.5 (d1's maximum). d0's maximum is not used.
  const std::vector<double> expected{1e-3, 1e-3 / 0.2, 1e-3 / 0.2 / 0.5};
  EXPECT_EQ(MathUtils::details::get_thresholds(list, 1e-3), expected);
}

TEST(BasicStateDistribution, OneFactorListsAreCopiedWithoutThreshold) {
  // The 1e-9 entry survives threshold 0.1, which shows a single factor is returned untouched.
  const BasicStateDistribution d{{fs({1, 0}), 1e-9}, {fs({0, 1}), 0.5}};
  expect_same(tensor_product(std::vector<BasicStateDistribution>{d}, 0.1), d);
  expect_same(tensor_product(BasicStateDistributionRefs{std::cref(d)}, 0.1), d);
  expect_same(merge(std::vector<BasicStateDistribution>{d}, 0.1), d);
  expect_same(d.pow(1), d);
}

TEST(BasicStateDistribution, EmptyListsPowersAndMembersGiveEmptyResults) {
  const BasicStateDistribution d{{fs({1, 0}), 0.5}, {fs({0, 1}), 0.5}};
  EXPECT_TRUE(d.pow(0).empty());
  EXPECT_TRUE(tensor_product(std::vector<BasicStateDistribution>{}, 0).empty());
  EXPECT_TRUE(merge(std::vector<BasicStateDistribution>{}, 0).empty());
  // One empty factor anywhere in the list empties the whole product or merge.
  EXPECT_TRUE(tensor_product(std::vector<BasicStateDistribution>{d, {}, d}, 0).empty());
  EXPECT_TRUE(merge(std::vector<BasicStateDistribution>{d, {}}, 0).empty());
  EXPECT_TRUE(tensor_product(d, BasicStateDistribution{}, 0).empty());
  EXPECT_TRUE((BasicStateDistribution{} * d).empty());
}

TEST(BasicStateDistribution, PowerIsRepeatedProductAndSumsToOne) {
  const BasicStateDistribution d{{fs({1, 0}), 0.25}, {fs({0, 1}), 0.75}};
  const BasicStateDistribution cube = d.pow(3);
  // Exact equality requires pow to multiply in the same left-nested order.
  expect_same(cube, (d * d) * d);
  ASSERT_EQ(cube.size(), 8u);
  // The key is the three 2-mode states joined in order, here |0,1>,|1,0>,|0,1>, so its weight is
  // 0.75*0.25*0.75.
  EXPECT_EQ(cube.at(fs({0, 1, 1, 0, 0, 1})), 0.75 * 0.25 * 0.75);
  double total = 0;
  for (const auto& entry : cube) total += entry.second;
  // A sum of 8 rounded products, hence the tolerance.
  EXPECT_DOUBLE_EQ(total, 1.0);
}

TEST(BasicStateDistribution, ZeroMaximumOfALaterFactorEmptiesTheNaryProduct) {
  // zero's only weight is 0, so 0 is the maximum the n-ary product divides by for the levels
  // before it.
  const BasicStateDistribution d{{fs({1}), 0.5}}, zero{{fs({0}), 0.0}};
  // 0/0 level thresholds fail every test.
  EXPECT_TRUE(tensor_product(std::vector<BasicStateDistribution>{d, zero}, 0).empty());
  // The pairwise product keeps a zero product at threshold 0.
  expect_same(tensor_product(d, zero, 0), BasicStateDistribution{{fs({1, 0}), 0.0}});
}

// ---------------------------------------------------------------- pairwise products and merges

TEST(BasicStateDistribution, PairwiseThresholdComparesAbsoluteValues) {
  // a holds a negative weight; the kept -0.25 product shows the threshold is compared with
  // magnitudes.
  const BasicStateDistribution a{{fs({1}), 0.5}, {fs({0}), -0.5}}, b{{fs({2}), 0.5}, {fs({3}), 0.25}};
  expect_same(tensor_product(a, b, 0.25),
              BasicStateDistribution{{fs({1, 2}), 0.25}, {fs({0, 2}), -0.25}});  // 0.125 dropped, 0.25 kept
  expect_same(a * b, tensor_product(a, b, 0));
  // At threshold 0 all four products stay, the 0.125 ones included.
  EXPECT_EQ((a * b).size(), 4u);
}

TEST(BasicStateDistribution, CoincidingProductsAddUp) {
  // |1> (x) |0,1> and |1,0> (x) |1> are both |1,0,1>.
  const BasicStateDistribution a{{fs({1}), 0.5}, {fs({1, 0}), 0.5}}, b{{fs({0, 1}), 0.25}, {fs({1}), 0.75}};
  const BasicStateDistribution expected{
      {fs({1, 0, 1}), 0.5 * 0.25 + 0.5 * 0.75}, {fs({1, 1}), 0.5 * 0.75}, {fs({1, 0, 0, 1}), 0.5 * 0.25}};
  // Three routes must give the same table. The coinciding state sums 0.125 + 0.375 and is checked
  // with a tolerance; the single product 0.375 is checked exactly.
  for (const auto& product : {tensor_product(a, b, 0), a * b, tensor_product(std::vector{a, b}, 0)}) {
    ASSERT_EQ(product.size(), 3u);
    EXPECT_DOUBLE_EQ(product.at(fs({1, 0, 1})), 0.5);
    EXPECT_EQ(product.at(fs({1, 1})), 0.375);
  }
}

TEST(BasicStateDistribution, MergesPutPhotonsTogether) {
  const BasicStateDistribution d{{fs({1, 0}), 0.5}, {fs({0, 1}), 0.5}};
  const BasicStateDistribution expected{{fs({2, 0}), 0.25}, {fs({1, 1}), 0.5}, {fs({0, 2}), 0.25}};
  // Merging adds counts mode by mode: |1,0> with |0,1>, in either order, gives |1,1> twice, so
  // 0.25 + 0.25.
  expect_same(merge(d, d, 0), expected);
  expect_same(merge(std::vector{d, d}, 0), expected);
  expect_same(merge(d, d, 0.3), BasicStateDistribution{});  // each pair weighs 0.25
  const BasicStateDistribution three{{fs({3, 0}), 0.2}};
  // three's single 0.2 entry scales the d-with-d merge, so |2,0> at 0.25 becomes |5,0> at 0.05.
  expect_same(merge(std::vector{d, three, d}, 0), BasicStateDistribution{{fs({5, 0}), 0.05},
                                                                         {fs({4, 1}), 0.1},
                                                                         {fs({3, 2}), 0.05}});
  const BasicStateDistribution wider{{fs({1, 0, 0}), 1.0}};
  EXPECT_THROW_MSG(merge(d, wider, 0), std::runtime_error, "Cannot merge fock states of different length");
  EXPECT_THROW_MSG(merge(std::vector{d, wider}, 0), std::runtime_error,
                   "Cannot merge fock states of different length");
}

TEST(BasicStateDistribution, ProductWithAStateOnEitherSide) {
  BasicStateDistribution d{{fs({1, 0}), 0.25}, {fs({0, 1}), 0.75}};
  const FockState s = fs({2});
  // A state is appended after each entry's modes (d*s) or put before them (s*d), with the weights
  // unchanged.
  expect_same(d * s, BasicStateDistribution{{fs({1, 0, 2}), 0.25}, {fs({0, 1, 2}), 0.75}});
  expect_same(s * d, BasicStateDistribution{{fs({2, 1, 0}), 0.25}, {fs({2, 0, 1}), 0.75}});
  d *= s;
  expect_same(d, BasicStateDistribution{{fs({1, 0, 2}), 0.25}, {fs({0, 1, 2}), 0.75}});
  // The in-place product doubles the entries: |0,1,2> at 0.75 with |0> at 0.5 gives 0.375.
  d *= BasicStateDistribution{{fs({1}), 0.5}, {fs({0}), 0.5}};
  EXPECT_EQ(d.size(), 4u);
  EXPECT_EQ(d.at(fs({0, 1, 2, 0})), 0.375);
}

// ---------------------------------------------------------------- simplifications

TEST(BasicStateDistribution, PhotonThresholdAddsCoincidingResults) {
  // A cap of 1 maps both |3,0> and |2,0> to |1,0>, adding 0.2 + 0.3. The zero-weight |2,2> still
  // appears as |1,1>, which makes three entries.
  const BasicStateDistribution d{{fs({3, 0}), 0.2}, {fs({2, 0}), 0.3}, {fs({0, 1}), 0.5}, {fs({2, 2}), 0.0}};
  const BasicStateDistribution capped = photon_threshold_simplification(d, 1);
  ASSERT_EQ(capped.size(), 3u);
  EXPECT_DOUBLE_EQ(capped.at(fs({1, 0})), 0.5);
  EXPECT_EQ(capped.at(fs({0, 1})), 0.5);
  // With cap 2, |3,0> becomes |2,0> and joins the existing 0.3.
  EXPECT_EQ(photon_threshold_simplification(d, 2).at(fs({2, 0})), 0.5);
}

TEST(BasicStateDistribution, GroupsModesWithAShorterLastGroup) {
  // Groups of 2 over 5 modes sum modes 0-1, 2-3 and then 4 alone, so the first state gives
  // |1,2,3>. The other two both give |1,2,0>, adding 0.25 + 0.25.
  const BasicStateDistribution d{{fs({1, 0, 2, 0, 3}), 0.5}, {fs({0, 1, 1, 1, 0}), 0.25}, {fs({1, 0, 1, 1, 0}), 0.25}};
  const BasicStateDistribution grouped = group_modes_simplification(d, 2);
  ASSERT_EQ(grouped.size(), 2u);
  EXPECT_EQ(grouped.at(fs({1, 2, 3})), 0.5);
  EXPECT_EQ(grouped.at(fs({1, 2, 0})), 0.5);
  // One group as wide as the state sums every mode, and a group size of 1 leaves each state as it
  // was.
  expect_same(group_modes_simplification(d, 5), BasicStateDistribution{{fs({6}), 0.5}, {fs({3}), 0.5}});
  expect_same(group_modes_simplification(d, 1), d);
}

TEST(BasicStateDistribution, GroupSizeMustBePositive) {
  for (int g : {0, -3}) {
    EXPECT_THROW_MSG(group_modes_simplification(BasicStateDistribution{}, g), std::invalid_argument,
                     "group_size must be positive");
  }
}

TEST(BasicStateDistribution, GroupingRefusesAStateWiderThanTheFirst) {
  // Find a pair whose iteration order puts the narrow state first.
  for (int n = 0; n < 20; ++n) {
    BasicStateDistribution d;
    d.emplace(fs({1, 0, 1}), 0.5);
    d.emplace(fs({n, 0}), 0.5);
    if (d.begin()->first.m() != 2) continue;
    EXPECT_THROW_MSG(group_modes_simplification(d, 2), std::invalid_argument,
                     "Cannot group a state of 3 modes in a distribution of 2 modes");
    return;
  }
  FAIL() << "no distribution visits its 2-mode state first";
}

// ---------------------------------------------------------------- normalisation

TEST(BasicStateDistribution, NormalizeDividesBySum) {
  BasicStateDistribution d{{fs({1}), 1.0}, {fs({2}), 3.0}};
  d.normalize();
  EXPECT_EQ(d.at(fs({1})), 0.25);
  EXPECT_EQ(d.at(fs({2})), 0.75);
}

TEST(BasicStateDistribution, NormalizeOfZeroSumWarnsAndKeepsValues) {
  // An empty table and one whose weights sum to 0 both log the warning and are left unchanged.
  for (BasicStateDistribution d : {BasicStateDistribution{}, BasicStateDistribution{{fs({1}), 0.5}, {fs({2}), -0.5}}}) {
    const BasicStateDistribution before = d;
    LogCapture log("User");
    d.normalize();
    expect_same(d, before);
    EXPECT_EQ(log.text(), "[warning] Unable to normalize an object with only null components\n");
  }
}

// ---------------------------------------------------------------- sampling

TEST(BasicStateDistribution, SeededSamplesReproduceTheStandardDiscreteDistribution) {
  const BasicStateDistribution d{{fs({1, 0}), 0.1}, {fs({0, 1}), 0.2}, {fs({2, 0}), 0.3}, {fs({0, 2}), 0.4}};
  RNG::set_seed(137);
  const BSSamples first = d.sample(2000);
  RNG::set_seed(137);
  // Reseeding reproduces the same 2000 samples.
  EXPECT_EQ(d.sample(2000), first);

  std::vector<FockState> states;
  std::vector<double> weights;
  // Weights are taken in the map's iteration order, the order the sampler is checked to index
  // entries in.
  for (const auto& [s, p] : d) states.push_back(s), weights.push_back(p);
  std::mt19937 reference(137);
  // A discrete_distribution on an engine seeded the same way must pick the same entry for every
  // sample.
  std::discrete_distribution<std::size_t> standard(weights.begin(), weights.end());
  int mode0_pairs = 0;
  for (const FockState& s : first) {
    EXPECT_EQ(s, states[standard(reference)]);
    mode0_pairs += s == fs({2, 0});
  }
  // The share of |2,0> must fall within 0.04 of its 0.3 weight.
  EXPECT_NEAR(mode0_pairs / 2000.0, 0.3, 0.04);
  EXPECT_EQ(RNG::rng.get(), reference);  // two 32-bit outputs per draw, like the standard library
}

TEST(BasicStateDistribution, SamplingEdgeCases) {
  // An empty table throws even when no sample is asked for.
  EXPECT_THROW_MSG((void)BasicStateDistribution{}.sample(0), std::runtime_error,
                   "Unable to sample from empty distribution");

  RNG::set_seed(137);
  const std::mt19937 before = RNG::rng.get();
  const BasicStateDistribution single{{fs({1, 1}), 0.3}};
  // A single entry is returned every time whatever its weight, here 0.3.
  EXPECT_EQ(single.sample(3), BSSamples(3, fs({1, 1})));
  EXPECT_EQ(RNG::rng.get(), before);  // a single entry consumes no random number
  EXPECT_TRUE(single.sample(0).empty());

  // All-zero weights: the running sums are not numbers, which stops every search at the first entry.
  const BasicStateDistribution zeros{{fs({1, 0}), 0.0}, {fs({0, 1}), 0.0}, {fs({1, 1}), 0.0}};
  EXPECT_EQ(zeros.sample(5), BSSamples(5, zeros.begin()->first));
}

TEST(BasicStateDistribution, GrownTableBytesAreTheLargestThatATableFilledOneByOneTakes) {
  // Nodes of 64 bytes, and the buckets of the table as it fills: at each rehash the old array is
  // still held while the new one is made.
  constexpr double node = 64;
  for (const int size : {1, 12, 13, 14, 100, 4096, 100000}) {
    BasicStateDistribution d;
    double largest = 0;
    for (int i = 0; i < size; ++i) {
      const std::size_t before = d.bucket_count();
      // i is spread in base 8 over six modes, and the last mode takes i/32768 whole, so each i
      // gets its own state.
      d[fs({i % 8, i / 8 % 8, i / 64 % 8, i / 512 % 8, i / 4096 % 8, i / 32768})] = 1;  // distinct
      // Just after a rehash, the old bucket array is counted alongside the new one, unless it had
      // at most one bucket.
      const double old = before != d.bucket_count() && before > 1 ? static_cast<double>(before) : 0.0;
      largest = std::max(largest, (i + 1) * node + 8.0 * (static_cast<double>(d.bucket_count()) + old));
    }
    // The estimate must equal the peak exactly, at 8 bytes per bucket plus one node per entry.
    EXPECT_EQ(grown_table_bytes(size, node), largest) << size;
  }
  // No entries means no bytes, not the cost of an empty table.
  EXPECT_EQ(grown_table_bytes(0, node), 0);
}

}  // namespace
