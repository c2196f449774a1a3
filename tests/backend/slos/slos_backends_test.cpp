// One body for the three SLOS generations: every amplitude against the permanent formula.
#include "backend/slos/slos.hpp"
#include "backend/slos/slos_v2.hpp"
#include "backend/slos/slos_v3.hpp"

#include <cmath>
#include <complex>
#include <random>
#include <type_traits>
#include <vector>

#include "backend/slos/slos_testing.hpp"
#include "test_util.hpp"

namespace {

using namespace slos_testing;

// Each test gets a default-constructed backend and a generator with a fixed seed, so the same
// sequence of Haar unitaries is drawn on every run.
template <typename B>
class SlosBackends : public ::testing::Test {
 protected:
  /// Normalised amplitudes of the current input: SLOS's raw path sums A(t) are rescaled by
  /// sqrt(prod t_j! / prod s_i!).
  std::vector<cd> normalised(const FockState& input) {
    // getAmplitudes hands back a reference to the backend's own vector, so the values are copied
    // before any rescaling; scaling in place would alter what later queries return.
    const std::vector<cd>& raw = backend_.getAmplitudes();
    std::vector<cd> amplitudes(raw.begin(), raw.end());
    // Only Backend::SLOS is rescaled. The other two generations are compared unscaled against the
    // same expected_amplitude, so their getAmplitudes must already carry the factor. For example,
    // input |2,0> to output |1,1> is scaled by sqrt(1!·1!/2!) = sqrt(1/2).
    if constexpr (std::is_same_v<B, Backend::SLOS>) {
      const std::vector<FockState> states = backend_.getFockSpace();
      // Entry i of the Fock space belongs to entry i of the amplitudes, so one index walks both
      // vectors.
      for (std::size_t i = 0; i < amplitudes.size(); ++i)
        amplitudes[i] *= std::sqrt(states[i].prodnfact() / input.prodnfact());
    }
    return amplitudes;
  }

  B backend_;
  std::mt19937 gen_{137};
};

using Backends = ::testing::Types<Backend::SLOS, Backend::SLOS_V2, Backend::SLOS_V3>;
TYPED_TEST_SUITE(SlosBackends, Backends);

TYPED_TEST(SlosBackends, HaarUnitariesGivePermanentsForEveryInput) {
  // Every m from 1 to 6 and n from 0 to 4 is covered, and every state of each space is used in
  // turn as the input.
  for (int m = 1; m <= 6; ++m) {
    const ComplexMatrix u = haar_unitary(m, this->gen_);
    // Checks the generator first, so a non-unitary matrix cannot be blamed on the backend through
    // the total-probability check below.
    ASSERT_TRUE((u * u.adjoint()).isIdentity(1e-12)) << m;
    this->backend_.setUnitary(u);
    for (int n = 0; n <= 4; ++n) {
      const std::vector<FockState> space = natural_order(m, n);
      for (const FockState& input : space) {
        this->backend_.setInputState(input);
        const std::vector<cd> amplitudes = this->normalised(input);
        // The output space must be the full space of the input's size in natural order, because
        // the amplitudes are then compared by position.
        ASSERT_EQ(this->backend_.getFockSpace(), space) << input;
        ASSERT_EQ(amplitudes.size(), space.size());
        for (std::size_t i = 0; i < space.size(); ++i)
          EXPECT_LT(std::abs(amplitudes[i] - expected_amplitude(u, space[i], input)), 1e-12) << input << space[i];

        const std::vector<double> probabilities = this->backend_.computeProbabilities();
        ASSERT_EQ(probabilities.size(), space.size());
        double total = 0.0;
        for (std::size_t i = 0; i < space.size(); ++i) {
          EXPECT_NEAR(probabilities[i], std::norm(amplitudes[i]), 1e-12);
          total += probabilities[i];
        }
        // The probabilities sum to one only because u is unitary.
        EXPECT_NEAR(total, 1.0, 1e-12) << input;

        // The distribution keeps only probabilities above 1e-16, so its total can fall short of
        // one by at most those dropped values.
        const BasicStateDistribution distribution = this->backend_.computeProbabilityDistribution();
        double kept = 0.0;
        for (const auto& [state, p] : distribution) {
          EXPECT_GT(p, 1e-16);
          // The state's position in space picks its entry in the probability vector, and the two
          // values must match exactly, not just within a tolerance.
          EXPECT_DOUBLE_EQ(p, probabilities[static_cast<std::size_t>(std::find(space.begin(), space.end(), state) - space.begin())]);
          kept += p;
        }
        EXPECT_NEAR(kept, 1.0, 1e-12);
      }
    }
  }
}

// With two photons in a beam splitter, the |1,1> paths cancel. Half of the probability goes to
// |2,0> (entry 0) and half to |0,2> (entry 2).
TYPED_TEST(SlosBackends, HongOuMandelDip) {
  this->backend_.setUnitary(beam_splitter());
  this->backend_.setInputState(fs({1, 1}));
  const std::vector<double> p = this->backend_.computeProbabilities();
  ASSERT_EQ(p.size(), 3U);
  EXPECT_NEAR(p[0], 0.5, 1e-15);
  EXPECT_LT(p[1], 1e-30);  // |1,1> keeps its entry in the vector
  EXPECT_NEAR(p[2], 0.5, 1e-15);
  const BasicStateDistribution d = this->backend_.computeProbabilityDistribution();
  // The zero coincidence is below the 1e-16 cut, so only two states stay in the distribution.
  EXPECT_EQ(d.size(), 2U);
  EXPECT_FALSE(d.contains(fs({1, 1})));
  EXPECT_NEAR(d.at(fs({2, 0})), 0.5, 1e-15);
  EXPECT_NEAR(d.at(fs({0, 2})), 0.5, 1e-15);
}

TYPED_TEST(SlosBackends, VacuumGivesOne) {
  // A new backend: no unitary, the empty state.
  EXPECT_EQ(this->backend_.getAmplitudes(), std::vector<cd>{1.0});
  this->backend_.setUnitary(haar_unitary(3, this->gen_));
  this->backend_.setInputState(fs({0, 0, 0}));
  // With no photons there is exactly one output state, and its amplitude is exactly 1, with no
  // rounding.
  EXPECT_EQ(this->backend_.getAmplitudes(), std::vector<cd>{1.0});
  EXPECT_EQ(this->backend_.computeProbabilities(), std::vector<double>{1.0});
  EXPECT_EQ(this->backend_.getFockSpace(), std::vector<FockState>{fs({0, 0, 0})});
  const BasicStateDistribution d = this->backend_.computeProbabilityDistribution();
  ASSERT_EQ(d.size(), 1U);
  EXPECT_EQ(d.at(fs({0, 0, 0})), 1.0);
}

TYPED_TEST(SlosBackends, MaskOfOnePhotonPerMode) {
  const ComplexMatrix u = haar_unitary(2, this->gen_);
  this->backend_.setUnitary(u);
  // Mask "11" on two modes and two photons leaves |1,1> as the only output.
  this->backend_.setMask(FsMask(2, 2, "11"));
  const FockState input = fs({2, 0});
  this->backend_.setInputState(input);
  const std::vector<cd> a = this->normalised(input);
  EXPECT_EQ(this->backend_.getFockSpace(), std::vector<FockState>{fs({1, 1})});
  ASSERT_EQ(a.size(), 1U);
  // Both photons enter mode 0, so the permanent of [[u00,u00],[u10,u10]] is 2·u00·u10. Dividing by
  // sqrt(2!·1!·1!) gives sqrt(2)·u00·u10.
  EXPECT_LT(std::abs(a[0] - std::sqrt(2.0) * u(0, 0) * u(1, 0)), 1e-15);
}

TYPED_TEST(SlosBackends, MaskKeepsTheUnmaskedAmplitudesOfMatchingStates) {
  const ComplexMatrix u = haar_unitary(4, this->gen_);
  // A list of conditions keeps a state when any one of them holds: here mode 0 holds exactly one
  // photon or mode 2 holds exactly two (see the filter below).
  const FsMask mask(4, 3, std::list<std::string>{"1   ", "  2 "});
  this->backend_.setUnitary(u);
  for (const FockState& input : natural_order(4, 3)) {
    this->backend_.setMask(mask);
    this->backend_.setInputState(input);
    const std::vector<cd> masked = this->normalised(input);
    const std::vector<FockState> kept = this->backend_.getFockSpace();
    std::vector<FockState> expected;
    for (const FockState& t : natural_order(4, 3))
      if (t[0] == 1 || t[2] == 2) expected.push_back(t);
    ASSERT_EQ(kept, expected);
    ASSERT_EQ(masked.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i)
      EXPECT_LT(std::abs(masked[i] - expected_amplitude(u, kept[i], input)), 1e-12) << input << kept[i];
  }
}

TYPED_TEST(SlosBackends, MaskRejectingEveryStateGivesNothing) {
  this->backend_.setUnitary(haar_unitary(2, this->gen_));
  this->backend_.setMask(FsMask(2, 2, "3 "));  // three photons in mode 0: impossible with two
  this->backend_.setInputState(fs({1, 1}));
  // An impossible mask gives empty results from every query rather than an error.
  EXPECT_TRUE(this->backend_.getAmplitudes().empty());
  EXPECT_TRUE(this->backend_.computeProbabilities().empty());
  EXPECT_TRUE(this->backend_.computeProbabilityDistribution().empty());
  EXPECT_TRUE(this->backend_.getFockSpace().empty());
}

TYPED_TEST(SlosBackends, RepeatedQueriesShareOneVector) {
  this->backend_.setUnitary(haar_unitary(3, this->gen_));
  this->backend_.setInputState(fs({1, 0, 1}));
  const std::vector<cd>& first = this->backend_.getAmplitudes();
  const std::vector<cd> copy = first;
  // A repeated query returns the same vector object, not a recomputation or a copy.
  EXPECT_EQ(&this->backend_.getAmplitudes(), &first);
  EXPECT_EQ(this->backend_.getAmplitudes(), copy);
  EXPECT_EQ(this->backend_.getFockSpace().size(), copy.size());
  EXPECT_EQ(this->backend_.computeProbabilities().size(), copy.size());
}

TYPED_TEST(SlosBackends, NewUnitaryDiscardsResults) {
  const ComplexMatrix u = haar_unitary(3, this->gen_);
  const ComplexMatrix v = haar_unitary(3, this->gen_);
  const FockState input = fs({2, 0, 1});
  this->backend_.setUnitary(u);
  this->backend_.setInputState(input);
  const std::vector<cd> before = this->normalised(input);
  this->backend_.setUnitary(v);
  // No setInputState call comes between the two unitaries, so the input survives setUnitary and
  // only the results are recomputed.
  const std::vector<cd> after = this->normalised(input);
  const std::vector<FockState> space = natural_order(3, 3);
  for (std::size_t i = 0; i < space.size(); ++i) {
    EXPECT_LT(std::abs(before[i] - expected_amplitude(u, space[i], input)), 1e-12);
    EXPECT_LT(std::abs(after[i] - expected_amplitude(v, space[i], input)), 1e-12);
  }
}

TYPED_TEST(SlosBackends, OutputSpaceDependsOnlyOnThePhotonCount) {
  this->backend_.setUnitary(haar_unitary(3, this->gen_));
  this->backend_.setInputState(fs({2, 0, 0}));
  this->backend_.getAmplitudes();
  const std::vector<FockState> first = this->backend_.getFockSpace();
  // |2,0,0> and |0,1,1> both hold two photons in three modes, so their output spaces match.
  this->backend_.setInputState(fs({0, 1, 1}));
  this->backend_.getAmplitudes();
  EXPECT_EQ(this->backend_.getFockSpace(), first);
}

/// Matrix shape and input mode count; whether SLOS_V2, which takes rows x columns matrices, accepts it.
struct ShapeCase {
  int rows;
  int cols;
  int input_modes;
  // Only a 3x2 matrix with a two-mode input passes for SLOS_V2: it has 3 output rows and 2 input
  // columns.
  bool v2_accepts;
};

TYPED_TEST(SlosBackends, ShapeMismatchRaisesAtTheComputation) {
  for (const ShapeCase c : {ShapeCase{2, 2, 3, false}, ShapeCase{3, 3, 2, false}, ShapeCase{3, 2, 3, false},
                            ShapeCase{2, 3, 2, false}, ShapeCase{3, 2, 2, true}}) {
    // A new backend for each case, so the shape from an earlier case cannot carry over.
    TypeParam backend;
    backend.setUnitary(random_matrix(c.rows, c.cols, this->gen_));
    // Every case has at least two input modes, so counts[1] exists; the input holds two photons in
    // modes 0 and 1.
    std::vector<int> counts(static_cast<std::size_t>(c.input_modes), 0);
    counts[0] = 1;
    counts[1] = 1;
    backend.setInputState(FockState(counts));  // accepted here: the check waits for a result
    if (std::is_same_v<TypeParam, Backend::SLOS_V2> && c.v2_accepts) {
      // Two photons in three modes give C(4,2) = 6 output states.
      EXPECT_EQ(backend.getAmplitudes().size(), 6U);  // two photons in three output modes
      continue;
    }
    // Each of the three queries raises the same error, so a failed check is not remembered as a
    // result.
    EXPECT_THROW_MSG(backend.getAmplitudes(), std::runtime_error, "Matrix/input state sizes mismatch");
    EXPECT_THROW_MSG(backend.computeProbabilities(), std::runtime_error, "Matrix/input state sizes mismatch");
    EXPECT_THROW_MSG(backend.computeProbabilityDistribution(), std::runtime_error,
                     "Matrix/input state sizes mismatch");
  }
}

// The message names whichever setter was skipped: first a backend with no unitary, then one with
// no input.
TYPED_TEST(SlosBackends, AMismatchNamesTheSetterNeverCalled) {
  this->backend_.setInputState(fs({1, 0}));
  EXPECT_THROW_MSG(this->backend_.getAmplitudes(), std::runtime_error,
                   "Matrix/input state sizes mismatch: no unitary was set; call set_unitary first");
  TypeParam other;
  other.setUnitary(random_matrix(2, 2, this->gen_));
  EXPECT_THROW_MSG(other.computeProbabilities(), std::runtime_error,
                   "Matrix/input state sizes mismatch: no input state was set; call set_input_state first");
}

}  // namespace

namespace {

// 74613 output states: enough for the distribution to be filled on worker threads. The table must
// be the one that inserting the states above 1e-16 in output order into a reserved table gives.
TYPED_TEST(SlosBackends, LargeDistributionIsTheInOrderTable) {
  // 6 photons in 17 modes give C(22,6) = 74613 output states.
  const int m = 17, n = 6;
  this->backend_.setUnitary(haar_unitary(m, this->gen_));
  std::vector<int> counts(m, 0);
  // Places one photon in each even mode from 0 to 10.
  for (int i = 0; i < n; ++i) counts[static_cast<std::size_t>(2 * i)] = 1;
  this->backend_.setInputState(fs(counts));
  const std::vector<double> probabilities = this->backend_.computeProbabilities();
  const std::vector<FockState> states = this->backend_.getFockSpace();
  ASSERT_EQ(states.size(), probabilities.size());
  std::size_t kept = 0;
  for (double p : probabilities) kept += p > 1e-16;
  BasicStateDistribution want;
  // The expected table is reserved for exactly the number of kept states, so its bucket count can
  // match the backend's.
  want.reserve(kept);
  for (std::size_t i = 0; i < states.size(); ++i)
    if (probabilities[i] > 1e-16) want[states[i]] += probabilities[i];

  const BasicStateDistribution got = this->backend_.computeProbabilityDistribution();
  ASSERT_EQ(got.size(), want.size());
  // Equal bucket counts together with equal iteration order, compared element by element, show
  // that the states went in in output order, even though the backend filled the table on worker
  // threads.
  EXPECT_EQ(got.bucket_count(), want.bucket_count());
  auto g = got.begin();
  for (auto w = want.begin(); w != want.end(); ++w, ++g) {
    ASSERT_EQ(g->first, w->first);
    ASSERT_EQ(g->second, w->second);
  }
}

}  // namespace
