// What SLOS_V2 and SLOS_V3 share beyond the strong-backend interface: direction, predicate, index.
#include "backend/slos/slos_v2.hpp"
#include "backend/slos/slos_v3.hpp"
#include "postselect/post_select.hpp"

#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "backend/slos/slos_testing.hpp"
#include "test_util.hpp"

namespace {

using namespace slos_testing;

// Each test gets a default-constructed layered backend and a generator with a fixed seed.
template <typename B>
class LayeredSlos : public ::testing::Test {
 protected:
  B backend_;
  std::mt19937 gen_{137};
};

using LayeredBackends = ::testing::Types<Backend::SLOS_V2, Backend::SLOS_V3>;
TYPED_TEST_SUITE(LayeredSlos, LayeredBackends);

TYPED_TEST(LayeredSlos, ForwardEqualsBackward) {
  const ComplexMatrix u = haar_unitary(5, this->gen_);
  // The states kept are those with exactly one photon in mode 0, or with none in mode 1 and
  // exactly two in mode 3.
  const FsMask mask(5, 4, std::list<std::string>{"1    ", " 0 2 "});
  // The empty optional means no mask, so each input is checked both unmasked and masked.
  for (const std::optional<FsMask>& m : {std::optional<FsMask>{}, std::optional<FsMask>{mask}}) {
    for (const FockState& input : {fs({1, 1, 1, 1, 0}), fs({0, 2, 0, 0, 2}), fs({4, 0, 0, 0, 0})}) {
      TypeParam forward, backward;
      // Only the direction differs. Both backends then get the same setters in the same order.
      backward.set_backward(true);
      for (TypeParam* b : {&forward, &backward}) {
        b->setUnitary(u);
        b->setMask(m);
        b->setInputState(input);
      }
      const std::vector<cd> f = forward.getAmplitudes();
      const std::vector<cd> r = backward.getAmplitudes();
      EXPECT_EQ(forward.getFockSpace(), backward.getFockSpace());
      ASSERT_EQ(f.size(), r.size());
      // The two directions add the same products in different orders, so the amplitudes agree only
      // to 1e-14, not exactly.
      for (std::size_t i = 0; i < f.size(); ++i) EXPECT_LT(std::abs(f[i] - r[i]), 1e-14) << input;
    }
  }
}

TYPED_TEST(LayeredSlos, PostSelectPredicateFiltersTheOutputs) {
  const ComplexMatrix u = haar_unitary(3, this->gen_);
  // Modes 0 and 1 together must hold one photon and mode 2 more than one. With three photons this
  // leaves |1,0,2> and |0,1,2>, in natural order.
  const PostSelect ps("[0,1] == 1 & [2] > 1");
  const FockState input = fs({1, 1, 1});
  this->backend_.setUnitary(u);
  this->backend_.setInputState(input);
  // The predicate is set after the input, yet the next query still applies it.
  this->backend_.set_predicate([ps](const FockState& s) { return ps(s); });
  const std::vector<FockState> kept = this->backend_.getFockSpace();
  const std::vector<cd> a = this->backend_.getAmplitudes();
  EXPECT_EQ(kept, (std::vector<FockState>{fs({1, 0, 2}), fs({0, 1, 2})}));
  ASSERT_EQ(a.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_LT(std::abs(a[i] - expected_amplitude(u, kept[i], input)), 1e-13);

  // Lifting the filter with an absent mask brings the whole space back.
  this->backend_.setMask(std::nullopt);
  // Without a filter, three photons in three modes give C(5,3) = 10 states.
  EXPECT_EQ(this->backend_.getAmplitudes().size(), 10U);
  EXPECT_EQ(this->backend_.getFockSpace(), natural_order(3, 3));
}

TYPED_TEST(LayeredSlos, GetIndexFollowsTheOutputSpace) {
  this->backend_.setUnitary(haar_unitary(2, this->gen_));
  this->backend_.setMask(FsMask(2, 2, "11"));
  this->backend_.setInputState(fs({2, 0}));
  // The distribution query prepares the masked space that get_index reads.
  this->backend_.computeProbabilityDistribution();
  EXPECT_EQ(this->backend_.get_index(fs({1, 1})), 0U);
  // get_index returns an empty optional for any state outside the current space, whether the mask,
  // the photon count or the mode count excludes it.
  EXPECT_FALSE(this->backend_.get_index(fs({2, 0})));     // rejected by the mask
  EXPECT_FALSE(this->backend_.get_index(fs({1, 0})));     // another photon count
  EXPECT_FALSE(this->backend_.get_index(fs({1, 1, 0})));  // another mode count

  this->backend_.setMask(std::nullopt);
  this->backend_.getAmplitudes();
  const std::vector<FockState> space = this->backend_.getFockSpace();
  // Without the mask, each state's index is its position in getFockSpace.
  for (std::size_t i = 0; i < space.size(); ++i) EXPECT_EQ(this->backend_.get_index(space[i]), i);
}

TYPED_TEST(LayeredSlos, ResultsSurviveTheSameInputAndDirectionChanges) {
  this->backend_.setUnitary(haar_unitary(3, this->gen_));
  this->backend_.setInputState(fs({1, 1, 1}));
  // A recomputation fills the results from fresh storage, so the buffer address tells it apart.
  const cd* computed = this->backend_.getAmplitudes().data();
  // Setting the same input again keeps the results.
  this->backend_.setInputState(fs({1, 1, 1}));
  // Changing the direction also keeps them.
  this->backend_.set_backward(true);
  EXPECT_EQ(this->backend_.getAmplitudes().data(), computed);
  this->backend_.setMask(std::nullopt);  // an unchanged (absent) mask still discards here
  EXPECT_NE(this->backend_.getAmplitudes().data(), computed);
}

TYPED_TEST(LayeredSlos, PreparedSpaceIsKeptPerSizeAndPredicate) {
  // The counter is shared through a pointer, so the test sees the calls made by whatever copy of
  // the predicate the backend holds.
  auto calls = std::make_shared<int>(0);
  this->backend_.set_predicate([calls](const FockState&) {
    ++*calls;
    return true;
  });
  this->backend_.setUnitary(haar_unitary(3, this->gen_));
  this->backend_.setInputState(fs({2, 0, 0}));
  this->backend_.getAmplitudes();
  // Three modes with two photons hold C(4,2) = 6 states.
  EXPECT_EQ(*calls, 6);  // called once per two-photon state of three modes
  this->backend_.setUnitary(haar_unitary(3, this->gen_));
  this->backend_.setInputState(fs({0, 1, 1}));
  this->backend_.getAmplitudes();
  EXPECT_EQ(*calls, 6);  // same size, same photon count: the space is reused
  this->backend_.setUnitary(haar_unitary(2, this->gen_));
  this->backend_.setInputState(fs({1, 1}));
  this->backend_.getAmplitudes();
  // Three more calls for the C(3,2) = 3 two-photon states of two modes.
  EXPECT_EQ(*calls, 9);
}

TYPED_TEST(LayeredSlos, FailedPreparationIsRetriedCleanly) {
  const ComplexMatrix u = haar_unitary(3, this->gen_);
  auto calls = std::make_shared<int>(0);
  this->backend_.set_predicate([calls](const FockState& s) {
    // Only the fourth call throws. The counter keeps rising after that, so the retry below reaches
    // no fourth call and runs to the end.
    if (++*calls == 4) throw std::runtime_error("predicate failed");
    return s[0] != 1;
  });
  this->backend_.setUnitary(u);
  const FockState input = fs({1, 1, 0});
  this->backend_.setInputState(input);
  EXPECT_THROW_MSG(this->backend_.getAmplitudes(), std::runtime_error, "predicate failed");
  const std::vector<cd> a = this->backend_.getAmplitudes();
  const std::vector<FockState> kept = this->backend_.getFockSpace();
  // Of the six two-photon states, those with one photon in mode 0 are rejected, and these four
  // remain. The retry gives the full filtered space, not one left partly built.
  EXPECT_EQ(kept, (std::vector<FockState>{fs({2, 0, 0}), fs({0, 2, 0}), fs({0, 1, 1}),
                                          fs({0, 0, 2})}));
  ASSERT_EQ(a.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_LT(std::abs(a[i] - expected_amplitude(u, kept[i], input)), 1e-13);
}

TYPED_TEST(LayeredSlos, FactorialOverflowLeavesNoResults) {
  // |86,85> is finite, but the output |171,0> needs 171!, beyond a double.
  this->backend_.setUnitary(beam_splitter());
  this->backend_.setInputState(fs({86, 85}));
  // The failure is an overflow_error raised by the factorial, and each query raises it again.
  EXPECT_THROW_MSG(this->backend_.getAmplitudes(), std::overflow_error, "overflow error in FockState::prodnfact()");
  EXPECT_THROW_MSG(this->backend_.computeProbabilities(), std::overflow_error,
                   "overflow error in FockState::prodnfact()");
  this->backend_.setInputState(fs({1, 1}));
  // A new input after the failure computes normally.
  EXPECT_NEAR(this->backend_.computeProbabilities()[0], 0.5, 1e-15);
}

TYPED_TEST(LayeredSlos, PredicateRejectingTheVacuum) {
  this->backend_.setUnitary(haar_unitary(2, this->gen_));
  this->backend_.set_predicate([](const FockState& s) { return s.n() > 0; });
  this->backend_.setInputState(fs({0, 0}));
  const std::vector<cd> a = this->backend_.getAmplitudes();
  if constexpr (std::is_same_v<TypeParam, Backend::SLOS_V3>) {
    // The backend is a SLOS_V3.
    EXPECT_EQ(a, std::vector<cd>{1.0});  // without photons the map never consults the predicate
  } else {
    // SLOS_V2 applies the predicate to the vacuum output, so every result is empty.
    EXPECT_TRUE(a.empty());
    EXPECT_TRUE(this->backend_.computeProbabilities().empty());
    EXPECT_TRUE(this->backend_.computeProbabilityDistribution().empty());
  }
}

// ---- SLOS_V2 alone

TEST(SlosV2, RectangularMatrixMapsInputModesToOutputModes) {
  std::mt19937 gen(137);
  // 3 rows are output modes and 2 columns are input modes, so two photons give the C(4,2) = 6
  // states of three modes.
  const ComplexMatrix u = random_matrix(3, 2, gen);
  Backend::SLOS_V2 backend;
  backend.setUnitary(u);
  const FockState input = fs({1, 1});
  backend.setInputState(input);
  const std::vector<cd> a = backend.getAmplitudes();
  const std::vector<FockState> space = natural_order(3, 2);
  EXPECT_EQ(backend.getFockSpace(), space);
  ASSERT_EQ(a.size(), space.size());
  for (std::size_t i = 0; i < space.size(); ++i) EXPECT_LT(std::abs(a[i] - expected_amplitude(u, space[i], input)), 1e-14);
}

TEST(SlosV2, FockSpaceIsPreparedForTheCurrentInput) {
  std::mt19937 gen(137);
  Backend::SLOS_V2 backend;
  backend.setUnitary(haar_unitary(2, gen));
  backend.setInputState(fs({1, 0}));
  backend.getAmplitudes();
  // More photons than the prepared space holds, asked before any computation.
  backend.setInputState(fs({2, 1}));
  // Three photons in two modes give 4 states. The space follows the input even though nothing was
  // computed for it.
  EXPECT_EQ(backend.getFockSpace(), natural_order(2, 3));
  backend.setUnitary(haar_unitary(3, gen));
  backend.setInputState(fs({1, 0, 0}));
  // The space also follows a change of mode count.
  EXPECT_EQ(backend.getFockSpace(), natural_order(3, 1));
}

TEST(SlosV2, SameMaskDiscardsTheSpace) {
  std::mt19937 gen(137);
  Backend::SLOS_V2 backend;
  backend.setUnitary(haar_unitary(2, gen));
  backend.setMask(FsMask(2, 2, "11"));
  backend.setInputState(fs({2, 0}));
  const cd* computed = backend.getAmplitudes().data();
  backend.setMask(FsMask(2, 2, "11"));
  // Setting an equal mask again still drops the space.
  EXPECT_NE(backend.getAmplitudes().data(), computed);  // the space was dropped and prepared again
  // After that rebuild, get_index finds the masked state again.
  EXPECT_EQ(backend.get_index(fs({1, 1})), 0U);
}

// ---- SLOS_V3 alone

TEST(SlosV3, MaskResetsTheMapAndGetIndexPreparesItAgain) {
  std::mt19937 gen(137);
  Backend::SLOS_V3 backend;
  backend.setUnitary(haar_unitary(3, gen));
  backend.setInputState(fs({1, 0, 1}));
  backend.getAmplitudes();
  // In natural_order(3,2), |0,1,1> comes after |2,0,0>, |1,1,0>, |1,0,1> and |0,2,0>, so its index
  // is 4.
  EXPECT_EQ(backend.get_index(fs({0, 1, 1})), 4U);
  // Mode 0 must hold exactly one photon, which leaves |1,1,0> and |1,0,1>.
  backend.setMask(FsMask(3, 2, "1  "));
  EXPECT_EQ(backend.get_index(fs({1, 1, 0})), 0U);  // the masked space, prepared on demand
  EXPECT_EQ(backend.getFockSpace(), (std::vector<FockState>{fs({1, 1, 0}), fs({1, 0, 1})}));
  EXPECT_EQ(backend.get_index(fs({1, 0, 1})), 1U);
  EXPECT_FALSE(backend.get_index(fs({0, 1, 1})));
}

TEST(SlosV3, WorkedExampleOfTwoModes) {
  ComplexMatrix u(2, 2);
  const cd a(0.1, 0.2), b(0.3, -0.4), c(-0.5, 0.6), d(0.7, 0.8);
  u << a, b, c, d;
  Backend::SLOS_V3 backend;
  backend.setUnitary(u);
  backend.setInputState(fs({1, 0}));
  // A photon entering mode j reaches output mode i with amplitude u(i,j), so |1,0> reads column 0
  // as {a, c}.
  EXPECT_EQ(backend.getAmplitudes(), (std::vector<cd>{a, c}));
  backend.setInputState(fs({0, 1}));
  EXPECT_EQ(backend.getAmplitudes(), (std::vector<cd>{b, d}));
  backend.setInputState(fs({1, 1}));
  const std::vector<cd> r = backend.getAmplitudes();
  // For |2,0>, the permanent of [[a,b],[a,b]] is 2ab, divided by sqrt(2!) to give sqrt(2)·ab. For
  // |1,1>, it is the permanent ad+bc. For |0,2>, it is likewise sqrt(2)·cd.
  const std::vector<cd> expected{std::sqrt(2.0) * a * b, a * d + b * c, std::sqrt(2.0) * c * d};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_LT(std::abs(r[i] - expected[i]), 1e-15);
  // |2,0> through the identity carries the prefactor 1/sqrt(2), undone by sqrt(2!) on the way out.
  backend.setUnitary(ComplexMatrix::Identity(2, 2));
  backend.setInputState(fs({2, 0}));
  const std::vector<cd> id = backend.getAmplitudes();
  // The 1/sqrt(2) and sqrt(2) round trip is only exact to rounding.
  EXPECT_NEAR(std::abs(id[0] - 1.0), 0.0, 1e-15);
  // States the identity cannot reach come out as exact zeros.
  EXPECT_EQ(id[1], 0.0);
  EXPECT_EQ(id[2], 0.0);
}

}  // namespace

namespace {

// Layers of tens of thousands of states are built and walked on worker threads: the mapped
// generation must still give the layered generation's states and amplitudes, in both directions,
// pruned or not.
TEST(SlosV3, LargeMapsAgreeWithTheLayeredGeneration) {
  std::mt19937 gen(137);
  const ComplexMatrix u = haar_unitary(17, gen);
  // Seven photons, one in each even mode from 0 to 12.
  const FockState input = fs({1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0});
  // At most one photon in modes 0 to 2, and not exactly two in mode 16.
  const auto few_in_front = [](const FockState& s) { return s[0] + s[1] + s[2] <= 1 && s[16] != 2; };
  // A default-constructed predicate filters nothing.
  for (const FockStatePredicate& predicate : {FockStatePredicate{}, FockStatePredicate(few_in_front)}) {
    Backend::SLOS_V2 reference;
    reference.setUnitary(u);
    reference.set_predicate(predicate);
    reference.setInputState(input);
    const std::vector<cd> want = reference.getAmplitudes();
    const std::vector<FockState> states = reference.getFockSpace();
    // Both directions of the mapped generation are compared against a forward SLOS_V2.
    for (bool backward : {false, true}) {
      Backend::SLOS_V3 mapped;
      mapped.set_backward(backward);
      mapped.setUnitary(u);
      mapped.set_predicate(predicate);
      mapped.setInputState(input);
      const std::vector<cd>& got = mapped.getAmplitudes();
      ASSERT_EQ(got.size(), want.size());
      ASSERT_EQ(mapped.getFockSpace(), states);
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_LT(std::abs(got[i] - want[i]), 1e-12) << i;
    }
  }
}

}  // namespace
