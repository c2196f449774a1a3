/*
 * Checks measure, sample, samples and split_by_photon_and_tag_count on StateVector. measure
 * normalises the vector in place and maps each detection pattern on the measured modes to a pair:
 * its probability and the remaining vector on the other modes. Sampling draws component keys by
 * |amplitude|² from the global RNG, and the tests pin its exact use of random numbers against
 * std::mt19937 references. near and probability_of compare vectors up to normalisation, because
 * remainders and groups are only checked up to a positive factor.
 */
#include "states/state_vector_measure.hpp"

#include "runtime/rng.hpp"
#include "test_util.hpp"

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using Counts = std::vector<int>;

AnyFockState fs(const Counts& counts) { return FockState(counts); }
StateVector sv(const Counts& counts) { return StateVector(fs(counts)); }

// True when both vectors have the same modes and, normalised, the same non-null components up to 1e-12.
bool near(StateVector a, StateVector b) {
  // The parameters are copies, so normalising them leaves the caller's vectors alone. Sizes are
  // compared after normalising, which drops null components.
  if (a.modeCount() != b.modeCount()) return false;
  a.normalize();
  b.normalize();
  if (a.size() != b.size()) return false;
  for (auto it = a.begin_unnormalized(); it != a.end(); ++it)
    if (!b.hasComponent(it->first) || std::abs(b.at(it->first) - it->second) > 1e-12) return false;
  return true;
}

// Probability of the entry of `d` whose vector is near `v`; -1 when there is none.
double probability_of(const StateVectorDistribution& d, const StateVector& v) {
  // Linear search that matches distribution keys with near rather than exact equality.
  for (const auto& [w, p] : d)
    if (near(w, v)) return p;
  return -1;
}

// |0,1,1> + |1,1,0>, unnormalised.
StateVector two_paths() { return fs({0, 1, 1}) + fs({1, 1, 0}); }

// ---------------------------------------------------------------- measure

TEST(StateVectorMeasure, CollapsesOnTheMeasuredModes) {
  // Normalised, each component has amplitude 1/√2, whose square in doubles is 0.4999999999999999.
  // Detection |0> on mode 0 leaves |1,1> on modes 1 and 2, and detection |1> leaves |1,0>.
  StateVector v = two_paths();
  const StateVectorMeasurement result = measure(v, {0});
  EXPECT_TRUE(v.isNormalized());
  ASSERT_EQ(result.size(), 2u);
  const auto& [p0, rest0] = result.at(FockState(Counts{0}));
  const auto& [p1, rest1] = result.at(FockState(Counts{1}));
  EXPECT_EQ(p0, 0.4999999999999999);
  EXPECT_EQ(p1, 0.4999999999999999);
  EXPECT_TRUE(near(rest0, sv({1, 1})));
  EXPECT_TRUE(near(rest1, sv({1, 0})));
  // The remainder keeps the amplitude it had in the normalised v instead of being rescaled to 1.
  EXPECT_EQ(rest0.at(fs({1, 1})), std::complex<double>(1 / std::sqrt(2.0), 0));
  EXPECT_EQ(fmt::format("{}", rest0), "|1,1>");
}

// Measuring mode 0 twice gives the same probabilities and remainders as measuring it once.
TEST(StateVectorMeasure, CountsARepeatedModeOnce) {
  StateVector a = two_paths(), b = two_paths();
  const StateVectorMeasurement once = measure(a, {0}), twice = measure(b, {0, 0});
  ASSERT_EQ(twice.size(), once.size());
  for (const auto& [detection, outcome] : once) {
    EXPECT_EQ(twice.at(detection).first, outcome.first);
    EXPECT_EQ(twice.at(detection).second, outcome.second);
  }
}

// The mode check runs before normalisation, so a refused call leaves v unnormalised. -1 is refused
// as well as indices past the 3 modes.
TEST(StateVectorMeasure, RefusesAModeOutsideTheVectorBeforeNormalising) {
  for (const int mode : {3, 9, -1}) {
    StateVector v = two_paths();
    EXPECT_THROW_MSG(measure(v, {0, mode}), std::out_of_range,
                     fmt::format("Cannot measure mode {} of a state vector of 3 modes", mode));
    EXPECT_FALSE(v.isNormalized());
  }
  // A default vector has 0 modes, so even mode 0 is out of range.
  StateVector empty;
  EXPECT_THROW_MSG(measure(empty, {0}), std::out_of_range, "Cannot measure mode 0 of a state vector of 0 modes");
}

// With no measured mode there is one outcome, keyed by the empty FockState, with probability 1 and
// the whole vector.
TEST(StateVectorMeasure, NoMeasuredModeGivesTheWholeVectorOfPerfectStates) {
  StateVector v = AnyFSUtils::parse("|{1},0>") + fs({0, 1});
  const StateVectorMeasurement result = measure(v, {});
  ASSERT_EQ(result.size(), 1u);
  const auto& [p, rest] = result.at(FockState());
  EXPECT_NEAR(p, 1.0, 1e-15);
  EXPECT_TRUE(near(rest, fs({1, 0}) + fs({0, 1})));  // the noisy tag is dropped
}

TEST(StateVectorMeasure, ContributionsWithTheSameRemainderAddUp) {
  // |1,0> + |0,0> + i|1,1>, measured on mode 1: detection |0> keeps |1> + |0>, detection |1> keeps i|1>.
  StateVector v = fs({1, 0}) + fs({0, 0});
  v += StateVector(fs({1, 1})) * std::complex<double>(0, 1);
  const StateVectorMeasurement result = measure(v, {1});
  ASSERT_EQ(result.size(), 2u);
  // Normalised, each amplitude is 1/√3. Detection |0> keeps two components, 1/3 + 1/3 = 2/3, and
  // detection |1> keeps i/√3 with probability 1/3.
  EXPECT_NEAR(result.at(FockState(Counts{0})).first, 2.0 / 3, 1e-15);
  EXPECT_TRUE(near(result.at(FockState(Counts{0})).second, fs({1}) + fs({0})));
  EXPECT_NEAR(result.at(FockState(Counts{1})).first, 1.0 / 3, 1e-15);
  EXPECT_NEAR(result.at(FockState(Counts{1})).second.at(fs({1})).imag(), 1 / std::sqrt(3.0), 1e-15);
}

// The detection key is the plain count |1>, and the remainder on mode 1 is the perfect |1>, not
// the noisy |{0}>.
TEST(StateVectorMeasure, NoisyComponentLeavesAPerfectRemainder) {
  StateVector v(AnyFSUtils::parse("|{1},{0}>"));
  const StateVectorMeasurement result = measure(v, {0});
  ASSERT_EQ(result.size(), 1u);
  const StateVector& rest = result.at(FockState(Counts{1})).second;
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest.begin_unnormalized()->first, fs({1}));
}

// ---------------------------------------------------------------- sample and samples

// Unnormalised superposition of 4 components with weights 1, 4, 9, 16.
StateVector weighted() {
  // Amplitude k on |k,4-k> gives |amplitude|² = k², summing to 30.
  StateVector v;
  for (int k = 1; k <= 4; ++k) v += StateVector(fs({k, 4 - k})) * std::complex<double>(k, 0);
  return v;
}

// samples normalises v and returns references to its keys, so draws are compared by address and v
// must outlive them. Each draw matches a std::discrete_distribution over |amplitude|² in map order
// driven by an mt19937 seeded alike. The heaviest component |4,0> comes up near 16/30 of the time,
// and the global generator ends in the reference's state.
TEST(StateVectorMeasure, SeededSamplesFollowTheStandardDiscreteDistribution) {
  StateVector v = weighted();
  RNG::set_seed(137);
  const auto drawn = samples(v, 3000);
  EXPECT_TRUE(v.isNormalized());

  std::vector<double> weights;
  std::vector<const AnyFockState*> states;
  for (auto it = v.begin_unnormalized(); it != v.end(); ++it) states.push_back(&it->first), weights.push_back(std::norm(it->second));
  std::mt19937 reference(137);
  std::discrete_distribution<std::size_t> standard(weights.begin(), weights.end());
  int heaviest = 0;
  for (const AnyFockState& s : drawn) {
    EXPECT_EQ(&s, states[standard(reference)]);
    heaviest += s == fs({4, 0});
  }
  EXPECT_NEAR(heaviest / 3000.0, 16.0 / 30, 0.03);
  EXPECT_EQ(RNG::rng.get(), reference);

  // Reseeding gives the same keys at the same addresses.
  RNG::set_seed(137);
  const auto again = samples(v, 3000);
  ASSERT_EQ(again.size(), drawn.size());
  for (std::size_t i = 0; i < drawn.size(); ++i) EXPECT_EQ(&again[i].get(), &drawn[i].get());
}

// Each draw of sample takes two 32-bit outputs, scales x1 + x2·2^32 by 2^-64 into [0, 1), then
// subtracts each |amplitude|² in map order and stops at the first that takes u below 0. With
// weights 1/30, 4/30, 9/30 and 16/30 in that order, u = 0.2 leaves 0.167, then 0.033, then stops
// on the third. If u never goes below 0, the reference falls back to the first component.
TEST(StateVectorMeasure, SingleDrawWalksTheComponents) {
  StateVector v = weighted();
  RNG::set_seed(137);
  std::mt19937 reference = RNG::rng.get();
  for (int i = 0; i < 200; ++i) {
    // Reference: subtract |a|^2 in map order from a canonical u drawn from two outputs.
    const double x1 = reference(), x2 = reference();
    double u = (x1 + x2 * 4294967296.0) * 0x1p-64;
    const AnyFockState* expected = &v.begin_unnormalized()->first;
    for (auto it = v.begin_normalized(); it != v.end(); ++it)
      if ((u -= std::norm(it->second)) < 0) {
        expected = &it->first;
        break;
      }
    EXPECT_EQ(&sample(v), expected);
  }
  EXPECT_EQ(RNG::rng.get(), reference);  // two 32-bit outputs per draw
}

// With one component the draw is fixed, so no random number is taken, whatever the amplitude.
TEST(StateVectorMeasure, OneComponentConsumesNoRandomNumber) {
  StateVector v = sv({1, 1}) * std::complex<double>(0, 3);
  RNG::set_seed(137);
  const std::mt19937 before = RNG::rng.get();
  const auto drawn = samples(v, 5);
  ASSERT_EQ(drawn.size(), 5u);
  for (const AnyFockState& s : drawn) EXPECT_EQ(s, fs({1, 1}));
  EXPECT_EQ(RNG::rng.get(), before);
}

// v holds one null component. samples(v, 0) still normalises it, which removes that component and
// leaves v empty, so any draw then throws. sample takes two outputs of the generator before
// throwing, as the discarded reference shows, and a default vector throws the same way.
TEST(StateVectorMeasure, DrawingFromAnEmptiedVectorRaises) {
  StateVector v = fs({1, 0}) - fs({1, 0});
  EXPECT_TRUE(samples(v, 0).empty());
  EXPECT_TRUE(v.isNormalized());
  EXPECT_TRUE(v.empty());
  EXPECT_THROW_MSG((void)samples(v, 1), std::runtime_error, "Unable to sample from empty state vector");
  RNG::set_seed(137);
  std::mt19937 reference = RNG::rng.get();
  EXPECT_THROW_MSG((void)sample(v), std::runtime_error, "Unable to sample from empty state vector");
  reference.discard(2);
  EXPECT_EQ(RNG::rng.get(), reference);
  StateVector none;
  EXPECT_THROW_MSG((void)samples(none, 3), std::runtime_error, "Unable to sample from empty state vector");
}

// ---------------------------------------------------------------- split by photon and tag count

TEST(StateVectorMeasure, SplitGroupsByPhotonCountWithSquaredNormAsProbability) {
  // Both components hold one untagged photon, so they form one group. Its probability is the
  // squared norm in the vector as given, 1 + 1 = 2, while the group's own vector is normalised. v
  // is not changed and n_max stays 0.
  const StateVector v = fs({1, 0}) + fs({0, 1});
  const StateVectorDistribution split = split_by_photon_and_tag_count(v);
  ASSERT_EQ(split.size(), 1u);
  EXPECT_EQ(split.n_max, 0);
  EXPECT_EQ(split.begin()->second, 2.0);
  EXPECT_TRUE(split.begin()->first.isNormalized());
  EXPECT_TRUE(near(split.begin()->first, v));
  EXPECT_FALSE(v.isNormalized());

  StateVector normalized = v;
  normalized.normalize();
  EXPECT_NEAR(split_by_photon_and_tag_count(normalized).begin()->second, 1.0, 1e-15);
}

TEST(StateVectorMeasure, SplitSeparatesNoiseTagPatterns) {
  // Signatures: |2,0> and |{0}{0},0> -> [2]; |{0},{1}> -> [1, 1]; |1,0> -> [1]; vacuum noisy -> [].
  StateVector v = fs({2, 0}) + AnyFSUtils::parse("|{0}{0},0>");
  v += AnyFSUtils::parse("|{0},{1}>");
  v += StateVector(fs({1, 0})) * std::complex<double>(2, 0);
  v += AnyFSUtils::parse("|0,0{1}>");
  // Probabilities are squared norms in the unnormalised v: 1 + 1 = 2 for the [2] group and 2² = 4
  // for the amplitude-2 |1,0>. A perfect |2,0> and a tagged |{0}{0},0> share a group.
  const StateVectorDistribution split = split_by_photon_and_tag_count(v);
  ASSERT_EQ(split.size(), 4u);
  EXPECT_EQ(probability_of(split, fs({2, 0}) + AnyFSUtils::parse("|{0}{0},0>")), 2.0);
  EXPECT_EQ(probability_of(split, StateVector(AnyFSUtils::parse("|{0},{1}>"))), 1.0);
  EXPECT_EQ(probability_of(split, sv({1, 0})), 4.0);
  EXPECT_EQ(probability_of(split, StateVector(AnyFSUtils::parse("|0,0{1}>"))), 1.0);
}

// Annotated components cannot be grouped, and one of them fails the whole call.
TEST(StateVectorMeasure, SplitRefusesAnnotatedComponents) {
  const StateVector v = fs({1, 0}) + AnyFSUtils::parse("|{P:H},0>");
  EXPECT_THROW_MSG((void)split_by_photon_and_tag_count(v), std::invalid_argument, "Annotated FockState can't be split");
}

}  // namespace
