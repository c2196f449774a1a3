// Engine-only behaviour of the SLAP backend: what Python cannot reach.
#include "backend/slap/slap.hpp"

#include <random>
#include <stdexcept>
#include <vector>

#include "backend/slos/slos_testing.hpp"
#include "test_util.hpp"

namespace {

using namespace slos_testing;

/// The prefix walk, failing after `leaves_before_failure` leaves as an allocation or a callee might.
template <int leaves_before_failure>
class FailingWalker : public Backend::SLAPWalkerNaive {
 public:
  using SLAPWalkerNaive::SLAPWalkerNaive;
  std::uint64_t getResultIndex() {
    if (getFinalSize() == leaves_before_failure) throw std::runtime_error("walk failed");
    return SLAPWalkerNaive::getResultIndex();
  }
};

TEST(SlapBackend, FailedWalkLeavesNothingToServe) {
  std::mt19937 gen(137);
  const ComplexMatrix u = haar_unitary(4, gen);
  Backend::SLAP slap;
  slap.setUnitary(u);
  slap.setInputState(fs({1, 1, 1, 0}));
  EXPECT_THROW_MSG((slap.walkTree<FailingWalker<5>, Backend::SLAPComputer_unrolled>()), std::runtime_error,
                   "walk failed");
  // Five amplitudes were written before the failure: none of them, and no zero, is served as a result.
  const std::vector<cd>& amplitudes = slap.getAmplitudes();
  const std::vector<FockState> space = natural_order(4, 3);
  ASSERT_EQ(amplitudes.size(), space.size());
  for (std::size_t i = 0; i < space.size(); ++i)
    EXPECT_LT(std::abs(amplitudes[i] - expected_amplitude(u, space[i], fs({1, 1, 1, 0}))), 1e-13);
}

}  // namespace
