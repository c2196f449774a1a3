/*
 * Checks StateVectorDistribution, a map from state vectors to probabilities with an n_max field.
 * The tests cover the n_max and size of every kind of tensor product, mode order and the adding up
 * of coinciding products, thresholds, inner_merge, normalisation and seeded sampling. The shared
 * fixtures two_modes and pairs carry n_max 1 and 2, set through with_n_max on a copy. expect_same
 * compares n_max, size and each probability with exact equality, so a product must reproduce the
 * expected weights to the bit.
 */
#include "states/state_vector_distribution.hpp"

#include "log_capture.hpp"
#include "runtime/rng.hpp"
#include "test_util.hpp"

#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

using Counts = std::vector<int>;
using SVD = StateVectorDistribution;

// Wraps counts in a one-component state vector.
StateVector sv(const Counts& counts) { return StateVector(FockState(counts)); }

// Two components of 1 and 3 photons.
StateVector one_and_three() { return StateVector(FockState(Counts{1, 0})) + AnyFockState(FockState(Counts{2, 1})); }

// Takes the distribution by value, so a fixture can be built and given its n_max in one
// expression.
SVD with_n_max(SVD d, int n_max) {
  d.n_max = n_max;
  return d;
}

// In two_modes every entry has 2 modes and 1 photon. In pairs every entry has 1 mode with 2 or 1
// photons, hence n_max 2.
const SVD two_modes = with_n_max({{sv({1, 0}), 0.25}, {sv({0, 1}), 0.75}}, 1);
const SVD pairs = with_n_max({{sv({2}), 0.5}, {sv({1}), 0.5}}, 2);

// Entries are matched by key through find and compared exactly. Equal sizes plus every expected
// key found means the key sets match.
void expect_same(const SVD& actual, const SVD& expected) {
  EXPECT_EQ(actual.n_max, expected.n_max);
  EXPECT_EQ(actual.size(), expected.size());
  for (const auto& [v, p] : expected) {
    const auto it = actual.find(v);
    if (it == actual.end()) {
      ADD_FAILURE() << "missing " << fmt::format("{}", v);
      continue;
    }
    EXPECT_EQ(it->second, p) << fmt::format("{}", v);
  }
}

// ---------------------------------------------------------------- n_max of every product

struct NMaxCase {
  // name feeds named_by and PrintTo; build makes the distribution, and n_max and size are what it
  // must have.
  std::string name;
  std::function<SVD()> build;
  int n_max;
  std::size_t size;
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const NMaxCase& c, std::ostream* os) { *os << c.name; }

class NMax : public testing::TestWithParam<NMaxCase> {};

TEST_P(NMax, FollowsTheFactors) {
  const SVD result = GetParam().build();
  EXPECT_EQ(result.n_max, GetParam().n_max);
  EXPECT_EQ(result.size(), GetParam().size);
}

// A product's n_max is the sum of its factors' n_max, counting a vector or basic state by its
// largest photon count: 2 + 3 = 5 with one_and_three, 2 + 2 = 4 with |0,2>, 3 × 2 = 6 for pow(3).
// An empty left operand, an empty list member, an empty list or power 0 give an empty result with
// n_max 0. An empty right operand of the pairwise product keeps 1 + 4 = 5. A one-member list keeps
// both 0.5 entries despite the 0.9 threshold.
INSTANTIATE_TEST_SUITE_P(
    StateVectorDistribution, NMax,
    testing::Values(
        NMaxCase{"DistributionTimesVector", [] { return pairs * one_and_three(); }, 5, 2},
        NMaxCase{"VectorTimesDistribution", [] { return one_and_three() * pairs; }, 5, 2},
        NMaxCase{"InPlaceTimesVector", [] { SVD d = pairs; return d *= one_and_three(); }, 5, 2},
        NMaxCase{"TimesBasicState", [] { return pairs * AnyFockState(FockState(Counts{0, 2})); }, 4, 2},
        NMaxCase{"EmptyTimesVector", [] { return with_n_max({}, 3) * one_and_three(); }, 0, 0},
        // Every product with a component-free vector is the same empty vector: one entry of weight 1.
        NMaxCase{"TimesComponentFreeVector", [] { return pairs * StateVector(); }, 2, 1},
        NMaxCase{"PairwiseProduct", [] { return tensor_product(two_modes, pairs, 0); }, 3, 4},
        NMaxCase{"PairwiseWithEmptyRight", [] { return tensor_product(two_modes, with_n_max({}, 4), 0); }, 5, 0},
        NMaxCase{"PairwiseWithEmptyLeft", [] { return tensor_product(with_n_max({}, 4), two_modes, 0); }, 0, 0},
        NMaxCase{"InPlaceProduct", [] { SVD d = two_modes; return d *= pairs; }, 3, 4},
        NMaxCase{"NaryProduct", [] { return tensor_product(std::vector{two_modes, pairs, pairs}, 0); }, 5, 8},
        NMaxCase{"NaryOfOne", [] { return tensor_product(std::vector{pairs}, 0.9); }, 2, 2},
        NMaxCase{"NaryWithEmptyMember", [] { return tensor_product(std::vector{pairs, with_n_max({}, 1)}, 0); }, 0, 0},
        NMaxCase{"NaryOfNone", [] { return tensor_product(std::vector<SVD>{}, 0); }, 0, 0},
        NMaxCase{"PowerZero", [] { return pairs.pow(0); }, 0, 0},
        NMaxCase{"PowerThree", [] { return pairs.pow(3); }, 6, 8}),
    testutil::named_by([](const NMaxCase& c) { return c.name; }));

// ---------------------------------------------------------------- products

TEST(StateVectorDistribution, ProductsPlaceModesInOperandOrder) {
  // Left-operand modes come first and probabilities carry over unchanged, with n_max 1 + 2 = 3.
  // For two_modes * pairs each weight is a product, e.g. 0.75 × 0.5 = 0.375. With threshold 0.2
  // the 0.125 entries are dropped and the survivors are not renormalised.
  expect_same(two_modes * sv({2}), with_n_max({{sv({1, 0, 2}), 0.25}, {sv({0, 1, 2}), 0.75}}, 3));
  expect_same(sv({2}) * two_modes, with_n_max({{sv({2, 1, 0}), 0.25}, {sv({2, 0, 1}), 0.75}}, 3));
  expect_same(two_modes * AnyFockState(FockState(Counts{2})), two_modes * sv({2}));
  expect_same(AnyFockState(FockState(Counts{2})) * two_modes, sv({2}) * two_modes);
  expect_same(two_modes * pairs, with_n_max({{sv({1, 0, 2}), 0.125},
                                             {sv({1, 0, 1}), 0.125},
                                             {sv({0, 1, 2}), 0.375},
                                             {sv({0, 1, 1}), 0.375}},
                                            3));
  expect_same(tensor_product(two_modes, pairs, 0.2), with_n_max({{sv({0, 1, 2}), 0.375}, {sv({0, 1, 1}), 0.375}}, 3));
}

TEST(StateVectorDistribution, CoincidingProductsAddUp) {
  // |1> (x) |0,1> and |1,0> (x) |1> are both |1,0,1>.
  const SVD a{{sv({1}), 0.5}, {sv({1, 0}), 0.5}}, b{{sv({0, 1}), 0.25}, {sv({1}), 0.75}};
  // 0.5 × 0.25 + 0.5 × 0.75 = 0.5. The other two products, |1,1> and |1,0,0,1>, make three entries
  // in all, and both the pairwise and the n-ary forms must add the coinciding pair.
  for (const SVD& product : {a * b, tensor_product(std::vector{a, b}, 0)}) {
    ASSERT_EQ(product.size(), 3u);
    EXPECT_DOUBLE_EQ(product.at(sv({1, 0, 1})), 0.5);
  }
}

// Each member holds three randomly weighted 2-photon vectors with n_max 2, so the product has
// n_max 6. The threshold is 0 on every fifth trial and otherwise below 0.2. It applies to the
// final weights: the reference filters the full left-to-right chain, and the exact comparison
// means the n-ary product must match that chain's rounding.
TEST(StateVectorDistribution, NaryProductEqualsPairwiseChainFilteredByThreshold) {
  std::mt19937 gen(137);
  std::uniform_real_distribution<double> prob(0.0, 1.0);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<SVD> list;
    for (int i = 0; i < 3; ++i) {
      SVD d;
      for (int n = 0; n < 3; ++n) d[sv({n, 2 - n}) + AnyFockState(FockState(Counts{2 - n, n}))] = prob(gen);
      d.n_max = 2;
      list.push_back(d);
    }
    const double t = trial % 5 == 0 ? 0.0 : prob(gen) * 0.2;
    SVD expected;
    for (const auto& [v, p] : (list[0] * list[1]) * list[2])
      if (p >= t) expected.emplace(v, p);
    expected.n_max = 6;
    expect_same(tensor_product(list, t), expected);
    // The overload over references to the members must give the same result.
    expect_same(tensor_product(StateVectorDistributionRefs(list.begin(), list.end()), t), expected);
  }
}

// Starting from |1> with weight 1, each of the two modes adds 1 or 0 photons with weight 0.5. |3>
// and |1> get 0.25, and |2> gets 0.5 from its two paths.
TEST(StateVectorDistribution, InnerMergeCombinesModesFromTheInitialVector) {
  const SVD mode{{sv({1}), 0.5}, {sv({0}), 0.5}};
  SVD result;
  MathUtils::inner_merge(std::vector{mode, mode}, result, sv({1}), 1.0, 0.2);
  expect_same(result, SVD{{sv({3}), 0.25}, {sv({2}), 0.5}, {sv({1}), 0.25}});  // n_max is the caller's

  SVD pruned;
  MathUtils::inner_merge(std::vector{mode, mode}, pruned, sv({0}), 1.0, 0.3);
  EXPECT_TRUE(pruned.empty());  // every pair weighs 0.25

  // A 2-mode initial vector against 1-mode members is refused.
  SVD wrong;
  EXPECT_THROW_MSG(MathUtils::inner_merge(std::vector{mode}, wrong, sv({0, 0}), 1.0, 0), std::invalid_argument,
                   "State vectors with different numbers of modes can't be merged");
}

// ---------------------------------------------------------------- normalisation and sampling

TEST(StateVectorDistribution, NormalizeKeepsNMaxAndWarnsOnZeroSum) {
  // Weights 1 and 3 sum to 4, giving 0.25 and 0.75; n_max is left untouched.
  SVD d = with_n_max({{sv({1}), 1.0}, {sv({2}), 3.0}}, 2);
  d.normalize();
  expect_same(d, with_n_max({{sv({1}), 0.25}, {sv({2}), 0.75}}, 2));

  // Weights summing to 0 cannot be scaled: normalize logs one warning on the User channel and
  // leaves the entries as they were.
  SVD zero{{sv({1}), 0.5}, {sv({2}), -0.5}};
  LogCapture log("User");
  zero.normalize();
  EXPECT_EQ(zero.at(sv({1})), 0.5);
  EXPECT_EQ(log.text(), "[warning] Unable to normalize an object with only null components\n");
}

// Resetting the global seed makes sampling repeat exactly. The reference draws show that sample
// feeds the global mt19937 into a std::discrete_distribution over the weights in map order.
TEST(StateVectorDistribution, SeededSamplesReproduce) {
  const SVD d{{sv({1, 0}), 0.1}, {sv({0, 1}), 0.2}, {sv({2, 0}), 0.7}};
  RNG::set_seed(137);
  const std::vector<StateVector> first = d.sample(500);
  RNG::set_seed(137);
  EXPECT_EQ(d.sample(500), first);

  std::vector<StateVector> vectors;
  std::vector<double> weights;
  for (const auto& [v, p] : d) vectors.push_back(v), weights.push_back(p);
  std::mt19937 reference(137);
  std::discrete_distribution<std::size_t> standard(weights.begin(), weights.end());
  for (const StateVector& v : first) EXPECT_EQ(v, vectors[standard(reference)]);
}

// An empty distribution throws even for 0 draws. A single entry is returned for every draw without
// advancing the global generator, as the saved state shows, and its weight 0.4 plays no part.
TEST(StateVectorDistribution, SamplingEdgeCases) {
  EXPECT_THROW_MSG((void)SVD{}.sample(0), std::runtime_error, "Unable to sample from empty distribution");
  RNG::set_seed(137);
  const std::mt19937 before = RNG::rng.get();
  const SVD single{{one_and_three(), 0.4}};
  const std::vector<StateVector> drawn = single.sample(3);
  EXPECT_EQ(drawn, std::vector<StateVector>(3, one_and_three()));
  EXPECT_EQ(RNG::rng.get(), before);
}

}  // namespace
