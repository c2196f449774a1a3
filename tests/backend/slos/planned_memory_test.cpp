// What each backend foresees that it will hold during a run, against what it holds once it ran.
#include "backend/slap/slap.hpp"
#include "backend/slos/slos.hpp"
#include "backend/slos/slos_v2.hpp"
#include "backend/slos/slos_v3.hpp"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "backend/slos/slos_testing.hpp"
#include "test_util.hpp"

namespace {

using namespace slos_testing;
using Backend::PlannedComputation;
using Backend::Reading;

struct Step {
  FockState input;
  const FsMask* mask;
  bool sets_mask;
  Reading reading;
};

template <typename B>
class PlannedMemory : public ::testing::Test {
 protected:
  PlannedMemory() {
    std::mt19937 gen(11);
    backend_.setUnitary(haar_unitary(6, gen));
  }

  static std::vector<PlannedComputation> run_of(const std::vector<Step>& steps) {
    std::vector<PlannedComputation> run;
    for (const Step& s : steps) run.push_back({&s.input, s.input.m(), s.input.n(), s.mask, s.sets_mask, s.reading});
    return run;
  }

  /// Makes the step's computation as a run makes it; the number of output states read.
  std::size_t make(const Step& s) {
    if (s.sets_mask) backend_.setMask(s.mask ? std::optional<FsMask>(*s.mask) : std::nullopt);
    backend_.setInputState(s.input);
    switch (s.reading) {
      case Reading::probabilities:
        EXPECT_EQ(backend_.computeProbabilities().size(), backend_.getFockSpace().size());
        return backend_.getFockSpace().size();
      case Reading::amplitudes:
        EXPECT_EQ(backend_.getAmplitudes().size(), backend_.getFockSpace().size());
        return backend_.getFockSpace().size();
      case Reading::distribution:
        backend_.computeNormalizedDistribution();
        return backend_.getFockSpace().size();
      case Reading::probability_distribution:
        backend_.computeProbabilityDistribution();
        return backend_.getFockSpace().size();
    }
    return 0;
  }

  B backend_;
};

using Backends = ::testing::Types<Backend::SLOS, Backend::SLOS_V2, Backend::SLOS_V3, Backend::SLAP>;
TYPED_TEST_SUITE(PlannedMemory, Backends);

TYPED_TEST(PlannedMemory, WhatARunLeavesHeldIsForeseen) {
  // A run as the strong simulator makes one: sizes up and down, a mask kept over two inputs of
  // different sizes (one short of its selection count), another mask, then none.
  const FsMask herald(6, 4, std::string("    1 "));
  const FsMask vacant(6, 3, std::string("0     "));
  const std::vector<Step> steps{
      {fs({1, 0, 0, 0, 0, 0}), nullptr, false, Reading::probabilities},
      {fs({0, 1, 0, 0, 0, 0}), nullptr, false, Reading::probabilities},
      {fs({1, 1, 1, 0, 0, 0}), nullptr, false, Reading::amplitudes},
      {fs({1, 1, 0, 0, 0, 0}), nullptr, false, Reading::probabilities},
      {fs({0, 0, 0, 0, 0, 0}), nullptr, false, Reading::probabilities},
      {fs({1, 1, 1, 0, 0, 0}), &herald, true, Reading::probabilities},
      {fs({2, 0, 0, 1, 1, 0}), &herald, false, Reading::probabilities},
      {fs({1, 0, 1, 0, 0, 1}), &vacant, true, Reading::amplitudes},
      {fs({1, 1, 1, 1, 0, 0}), nullptr, true, Reading::distribution},
      {fs({0, 1, 1, 0, 1, 0}), nullptr, false, Reading::probability_distribution},
  };
  const std::vector<Backend::PlannedMemory> plan = this->backend_.planMemory(this->run_of(steps));
  ASSERT_EQ(plan.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::size_t outputs = this->make(steps[i]);
    EXPECT_EQ(plan[i].outputs, static_cast<double>(outputs)) << i;
    EXPECT_GE(plan[i].peak, plan[i].held) << i;
    // A distribution is read through vectors that are gone once it is made.
    if (reads_distribution(steps[i].reading))
      EXPECT_LE(this->backend_.heldBytes(), plan[i].held) << i;
    else
      EXPECT_EQ(this->backend_.heldBytes(), plan[i].held) << i;
    ASSERT_TRUE(plan[i].describe) << i;
    const auto [what, sizes] = plan[i].describe();
    EXPECT_NE(what.find(fmt::format("of 6 modes and {} photons", steps[i].input.n())), std::string::npos) << what;
    EXPECT_FALSE(sizes.empty());
  }
}

TYPED_TEST(PlannedMemory, AnInputComputedAlreadyCostsNothingMore) {
  const Step step{fs({1, 1, 0, 1, 0, 0}), nullptr, false, Reading::amplitudes};
  this->make(step);
  const std::vector<Backend::PlannedMemory> plan = this->backend_.planMemory(this->run_of({step}));
  ASSERT_EQ(plan.size(), 1u);
  if constexpr (std::is_same_v<TypeParam, Backend::SLOS>) {
    EXPECT_GT(plan[0].peak, this->backend_.heldBytes());  // every input is compiled anew
  } else {
    EXPECT_EQ(plan[0].peak, this->backend_.heldBytes());
    EXPECT_EQ(plan[0].held, this->backend_.heldBytes());
  }
}

TEST(PlannedMemory, OutputSpacesOfTheIssueSize) {
  // 11 photons in 22 modes: C(32, 11) outputs; the link map alone, 9-byte links and 35-byte
  // states, is over 16 GiB, and the first computation of a fresh backend holds two work layers.
  Backend::SLOS_V3 backend;
  const FockState input(std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  const std::vector<Backend::PlannedMemory> plan =
      backend.planMemory({{&input, 22, 11, nullptr, false, Reading::probabilities}});
  const double outputs = 129024480.0, links = 22 * 64512240.0;
  EXPECT_EQ(plan[0].outputs, outputs);
  const double map = 9 * links + 35 * outputs;
  EXPECT_EQ(plan[0].held, map + 2 * 16 * outputs + 8 * outputs);
  EXPECT_EQ(plan[0].peak, plan[0].held);
  EXPECT_EQ(plan[0].describe(), std::pair(std::string("the SLOS link map of 22 modes and 11 photons"),
                                          std::string("129024480 output states, 1419269280 links")));
}

}  // namespace
