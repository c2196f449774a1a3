/*
 * Tests Source, a lossy photon source described by emission probability, multiphoton component,
 * indistinguishability, losses and a g2_distinguishable flag. It checks the derived per-emission
 * probabilities against reference values and boundary parameters, and it checks that NaN is
 * rejected. The per-position distributions are built with a uint8 tag counter passed by reference:
 * each position advances the counter by the fresh tags it uses and refuses to pass 255.
 * insert_state is checked for the probability threshold it applies. The tests also cover how
 * several photons in a mode merge their positions, and that distribution_size predicts the size of
 * generate_distribution exactly at threshold 0 and bounds it from above otherwise.
 */
#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "source/source.hpp"
#include "states/any_fock_state.hpp"
#include "test_util.hpp"

namespace {

// Text form -> probability of a distribution of one-component vectors.
std::map<std::string, double> entries(const StateVectorDistribution& d) {
  std::map<std::string, double> out;
  // Each vector is assumed to hold one component; the key is the text of that component's state,
  // so two vectors that print alike would overwrite each other.
  for (const auto& [v, p] : d) out[fmt::format("{}", v.begin_unnormalized()->first)] = p;
  return out;
}

// ---- derived probabilities ---------------------------------------------------------------------

TEST(Source, ReferenceProbabilities) {
  // The arguments are emission 0.9, multiphoton 0.1, indistinguishability 0.81, losses 0.2, with
  // distinguishable two-photon partners.
  const Source s(0.9, 0.1, 0.81, 0.2, true);
  // The stable form of p2 agrees with the closed-form values to rounding.
  EXPECT_NEAR(s.two_photon_prob(), 0.028553511592053844, 1e-15);
  EXPECT_NEAR(s.noise_photon_prob(), 0.007138377898013458, 1e-15);
  EXPECT_NEAR(s.signal_photon_prob(), 0.6914464884079462, 1e-15);
  EXPECT_NEAR(s.zero_photon_prob(), 0.2728616221019865, 1e-15);
  // The exact equality pins the double 1 - 0.9 rather than 0.1, so the rounding of this value must
  // stay the same.
  EXPECT_EQ(s.distinguishable_fraction(), 0.09999999999999998);
  EXPECT_NEAR(s.two_photon_prob() + s.noise_photon_prob() + s.signal_photon_prob() + s.zero_photon_prob(), 1, 1e-15);
}

TEST(Source, TwoPhotonProbabilityIsTheSmallerRootWithoutCancellation) {
  // g (b + p2)^2 = 2 p2 with b = 1: for tiny g the cancelling form loses every digit.
  for (const double g : {1e-3, 1e-6, 1e-9, 1e-12}) {
    const Source s(1, g, 1, 0, true);
    const double p2 = s.two_photon_prob();
    // The first check is the quadratic itself, with a relative error of 1e-12; the second uses a
    // relative tolerance of 2g, which covers the O(g^2) term.
    EXPECT_NEAR(g * (1 + p2) * (1 + p2) / (2 * p2), 1, 1e-12) << g;
    EXPECT_NEAR(p2 / (g / 2), 1, 2 * g) << g;  // p2 = g/2 + O(g^2)
  }
}

TEST(Source, BoundaryParameters) {
  // The multiphoton component is at its upper bound of 0.5, so no probability is left for zero or
  // one photon.
  const Source half(1, 0.5, 1, 0, true);  // b g = 0.5 is accepted: every emission holds two photons
  EXPECT_EQ(half.two_photon_prob(), 1);
  EXPECT_EQ(half.signal_photon_prob(), 0);
  EXPECT_EQ(half.zero_photon_prob(), 0);

  const Source no_g2(0.8, 0, 1, 0.25, true);
  // With g 0, both multiphoton outcomes vanish, and the signal probability is simply the survival
  // 0.75 times the emission 0.8.
  EXPECT_EQ(no_g2.two_photon_prob(), 0);
  EXPECT_EQ(no_g2.noise_photon_prob(), 0);
  EXPECT_EQ(no_g2.signal_photon_prob(), 0.75 * 0.8);

  EXPECT_EQ(Source(0.7, 0.3, 1, 0, true).noise_photon_prob(), 0);  // no loss, no lone extra photon
}

TEST(Source, RefusesNotANumber) {
  const double nan = std::nan("");
  // NaN fails each range check; the messages give the accepted interval of each parameter.
  EXPECT_THROW_MSG(Source(nan, 0, 1, 0, true), std::invalid_argument, "emission_probability must be in (0;1]");
  EXPECT_THROW_MSG(Source(1, nan, 1, 0, true), std::invalid_argument, "multiphoton_component must be in [0,1]");
  EXPECT_THROW_MSG(Source(1, 0, nan, 0, true), std::invalid_argument, "indistinguishability must be in [0,1]");
  EXPECT_THROW_MSG(Source(1, 0, 1, nan, true), std::invalid_argument, "losses must be in [0,1)");
}

// ---- one source position -----------------------------------------------------------------------

TEST(SourcePosition, InsertStateKeepsOnlyProbabilitiesAboveTheThreshold) {
  StateVectorDistribution d;
  // A state is kept only when its probability is strictly above the threshold, so probabilities
  // equal to the threshold (0.5 and 0.25 here) are dropped.
  Source::insert_state(d, 2, 0.5, 0.5);
  Source::insert_state(d, std::vector<std::uint8_t>{0, 3}, 0.25, 0.25);
  EXPECT_TRUE(d.empty());
  // n_max follows the largest photon count among kept states only, so it stays 0 while nothing has
  // been kept.
  EXPECT_EQ(d.n_max, 0);
  Source::insert_state(d, std::vector<std::uint8_t>{0, 3}, 0.5, 0.25);
  Source::insert_state(d, 1, 0.75, 0.25);
  EXPECT_EQ(entries(d), (std::map<std::string, double>{{"|{0}{3}>", 0.5}, {"|1>", 0.75}}));
  // The two-photon state {0}{3} sets n_max to 2.
  EXPECT_EQ(d.n_max, 2);
}

TEST(SourcePosition, FreshTagsRunOnAcrossPositions) {
  const Source s(0.9, 0.1, 0.81, 0.2, true);
  std::uint8_t counter = 2;
  const auto d = s._generate_one_photon_distribution(0, counter);
  // The counter starting at 2 ends at 4: this position drew the fresh tags 3 and 4.
  EXPECT_EQ(counter, 4);
  const double dfrac = s.distinguishable_fraction();
  // Tag 0 marks the indistinguishable photon and tag 3 the distinguishable one. A lone noise
  // photon shares the state of a distinguishable signal photon, and the two-photon partner always
  // gets tag 4.
  const std::map<std::string, double> expected{
      {"|0>", s.zero_photon_prob()},
      {"|{3}>", dfrac * s.signal_photon_prob() + s.noise_photon_prob()},
      {"|{0}>", (1 - dfrac) * s.signal_photon_prob()},
      {"|{0}{4}>", (1 - dfrac) * s.two_photon_prob()},
      {"|{3}{4}>", dfrac * s.two_photon_prob()},
  };
  const auto actual = entries(d);
  ASSERT_EQ(actual.size(), expected.size());
  for (const auto& [state, p] : expected) EXPECT_NEAR(actual.at(state), p, 1e-16) << state;
}

struct TagLimitCase {
  const char* name;
  bool g2_distinguishable;
  std::uint8_t last_fine;  // the last counter value that still gets fresh tags
};

class TagLimit : public testing::TestWithParam<TagLimitCase> {};

// A distinguishable partner costs a second fresh tag, so the last call that still succeeds starts
// at 253 with two tags and at 254 with one, and in both cases reaches 255.
TEST_P(TagLimit, RaisesInsteadOfWrappingPast255) {
  const Source s(1, 0.1, 0.5, 0, GetParam().g2_distinguishable);
  std::uint8_t counter = GetParam().last_fine;
  s._generate_one_photon_distribution(0, counter);
  EXPECT_EQ(counter, 255);
  EXPECT_THROW_MSG(s._generate_one_photon_distribution(0, counter), std::overflow_error,
                   "Noise tags exhausted: a state can hold at most 255 distinguishable photons");
  // The failing call throws before it changes the counter.
  EXPECT_EQ(counter, 255);
}

INSTANTIATE_TEST_SUITE_P(Flags, TagLimit,
                         testing::Values(TagLimitCase{"one_tag", false, 254}, TagLimitCase{"two_tags", true, 253}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SourcePosition, IndistinguishableSourceUsesNoTags) {
  const Source s(0.9, 0.1, 1, 0.2, false);
  // Indistinguishability 1 and no distinguishable partner need no fresh tags, so even a counter at
  // 255 neither throws nor moves.
  std::uint8_t counter = 255;
  const auto d = s._generate_one_photon_distribution(0, counter);
  EXPECT_EQ(counter, 255);
  EXPECT_EQ(entries(d).size(), 3u);
  // Every state lies in the variant's first alternative, not the tagged one.
  for (const auto& [v, p] : d) EXPECT_EQ(v.begin_unnormalized()->first.index(), 0u);
}

// ---- modes expecting several photons -----------------------------------------------------------

TEST(SourceMode, SeveralPhotonsMergeTheirPositions) {
  const Source s(1, 0, 0.81, 0, false);  // each photon: tag 0 with 0.9, a fresh tag with 0.1
  std::uint8_t counter = 0;
  // Two positions each take one fresh tag (1 and 2). The products of 0.9 and 0.1 give the four
  // states; for example, both photons fresh is 0.1 * 0.1 = 0.01.
  const auto d = s.probability_distribution(2, 0, counter);
  EXPECT_EQ(counter, 2);
  EXPECT_EQ(d.n_max, 2);
  const auto actual = entries(d);
  const std::map<std::string, double> expected{
      {"|2{0}>", 0.81}, {"|{0}{1}>", 0.09}, {"|{0}{2}>", 0.09}, {"|{1}{2}>", 0.01}};
  ASSERT_EQ(actual.size(), expected.size());
  for (const auto& [state, p] : expected) EXPECT_NEAR(actual.at(state), p, 1e-15) << state;
}

TEST(SourceMode, PerfectSourceAndEmptyModesIgnoreTheThreshold) {
  std::uint8_t counter = 0;
  // The perfect source returns the input count with probability 1, even when the threshold is 1.
  const auto perfect = Source(1, 0, 1, 0, true).probability_distribution(3, 1.0, counter);
  EXPECT_EQ(entries(perfect), (std::map<std::string, double>{{"|3>", 1.0}}));
  EXPECT_EQ(perfect.n_max, 3);
  // A mode with no photons gives the vacuum with probability 1 and draws no tags, so the counter
  // stays 0.
  const auto empty = Source(0.5, 0.1, 0.5, 0.5, true).probability_distribution(0, 1.0, counter);
  EXPECT_EQ(entries(empty), (std::map<std::string, double>{{"|0>", 1.0}}));
  EXPECT_EQ(counter, 0);
}

TEST(SourceMode, ThresholdThatEmptiesAPositionIsReported) {
  const Source s(0.9, 0.1, 0.81, 0.2, true);
  std::uint8_t counter = 0;
  // A threshold that empties one position throws once several positions would have to be merged.
  EXPECT_THROW_MSG(s.probability_distribution(2, 1.0, counter), std::runtime_error,
                   "prob_threshold (1) removes every state that a single source position can emit");
  // A single position simply yields nothing.
  EXPECT_TRUE(s.probability_distribution(1, 1.0, counter).empty());
}

}  // namespace

TEST(SourceDistribution, SizeIsCountedBeforeTheTableIsBuilt) {
  // The count behind the memory refusal against the tables themselves: exact at threshold 0, a bound
  // above. The sources cover both tag rules, entries of probability 0 (no loss, g2 0, d 0 or 1) and
  // the perfect source.
  const std::vector<Source> sources{Source(0.9, 0.1, 0.8, 0.2, false), Source(0.9, 0.1, 0.8, 0.2, true),
                                    Source(0.9, 0.2, 1.0, 0.5, true),  Source(1, 0, 0.81, 0, true),
                                    Source(1, 0.5, 0, 0, false),       Source(0.7, 0.2, 0, 0.3, true),
                                    Source(1, 0.3, 0.5, 0, false),     Source(1, 0, 1, 0, false)};
  const std::vector<std::vector<int>> inputs{{1}, {2}, {5}, {7, 0}, {1, 1}, {2, 0, 3}, {1, 1, 1, 1}, {0, 0}};
  // The size is compared for every pairing of a source with an input, including all-vacuum inputs.
  for (const Source& s : sources) {
    for (const auto& counts : inputs) {
      const FockState input(counts);
      EXPECT_EQ(s.distribution_size(counts, 0), static_cast<double>(s.generate_distribution(input, 0).size()))
          << input.to_str() << " " << s.indistinguishability() << " " << s.g2_distinguishable();
      for (const double threshold : {1e-6, 1e-3, 0.05})
        EXPECT_GE(s.distribution_size(counts, threshold),
                  static_cast<double>(s.generate_distribution(input, threshold).size()));
    }
  }
}
