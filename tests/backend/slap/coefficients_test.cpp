// Coefficient kernels and the two computers against the subset recurrence and closed forms.
#include "backend/slap/coefficients.hpp"
#include "backend/slap/slap.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "backend/slos/slos_testing.hpp"
#include "test_util.hpp"

namespace {

using namespace slos_testing;
using Kernel = void (*)(const cd*, double, std::vector<cd>&);

// Real and imaginary parts are drawn independently and uniformly from [-1, 1).
std::vector<cd> random_vector(std::size_t size, std::mt19937& gen) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<cd> v(size);
  for (cd& x : v) x = cd(u(gen), u(gen));
  return v;
}

// One parameter set: photon count n, subset size k and the kernel for that pair.
struct KernelCase {
  int photons;
  int subset_size;
  Kernel kernel;
};

class UnrolledKernel : public ::testing::TestWithParam<KernelCase> {};

// Every kernel writes c_T = (sum_{i not in T} u_i c_{T+i}) / divisor for its subsets and nothing else.
TEST_P(UnrolledKernel, FollowsTheSubsetRecurrence) {
  const auto [n, k, kernel] = GetParam();
  // The seed depends on n and k, so each kernel sees its own data, and reruns see the same data.
  std::mt19937 gen(137 + n * 10 + k);
  const std::vector<cd> u = random_vector(static_cast<std::size_t>(n), gen);
  // One coefficient per subset of the n photons, indexed by bit mask, so 2^n entries.
  const std::vector<cd> before = random_vector(std::size_t{1} << n, gen);
  std::vector<cd> c = before;
  kernel(u.data(), 1.7, c);
  // Masks whose popcount is not k must keep their exact old value. For n = 2, k = 1, t = 0b01:
  // only photon 1 is outside t, so c[1] must equal u[1]·before[3] / 1.7.
  for (unsigned t = 0; t < (1u << n); ++t) {
    if (std::popcount(t) != k) {
      EXPECT_EQ(c[t], before[t]) << t;
      continue;
    }
    cd sum = 0.0;
    for (int i = 0; i < n; ++i)
      if (!(t & (1u << i))) sum += u[static_cast<std::size_t>(i)] * before[t | (1u << i)];
    EXPECT_LT(std::abs(c[t] - sum / 1.7), 1e-15) << t;
  }
}

using namespace Backend;
// The name generator labels each case by its two numbers, for example N3K1.
INSTANTIATE_TEST_SUITE_P(
    AllKernels, UnrolledKernel,
    ::testing::Values(KernelCase{1, 0, update_coefficients_1_0}, KernelCase{2, 0, update_coefficients_2_0},
                      KernelCase{2, 1, update_coefficients_2_1}, KernelCase{3, 0, update_coefficients_3_0},
                      KernelCase{3, 1, update_coefficients_3_1}, KernelCase{3, 2, update_coefficients_3_2},
                      KernelCase{4, 0, update_coefficients_4_0}, KernelCase{4, 1, update_coefficients_4_1},
                      KernelCase{4, 2, update_coefficients_4_2}, KernelCase{4, 3, update_coefficients_4_3}),
    [](const auto& info) { return fmt::format("N{}K{}", info.param.photons, info.param.subset_size); });

TEST(UnrolledKernels, FunctionGroupHoldsEachKernelInOrder) {
  // The group is indexed by photon count 0 to 4; entry n holds n kernels ordered by subset size k
  // = 0 .. n-1, and entry 0 is empty.
  const auto group = Backend::create_update_coeff_function_group();
  ASSERT_EQ(group.size(), 5u);
  EXPECT_TRUE(group[0].empty());
  const Kernel expected[5][4] = {
      {},
      {update_coefficients_1_0},
      {update_coefficients_2_0, update_coefficients_2_1},
      {update_coefficients_3_0, update_coefficients_3_1, update_coefficients_3_2},
      {update_coefficients_4_0, update_coefficients_4_1, update_coefficients_4_2, update_coefficients_4_3}};
  for (int n = 1; n <= 4; ++n) {
    ASSERT_EQ(group[static_cast<std::size_t>(n)].size(), static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
      // target<Kernel>() gives a non-null pointer only if the stored callable is a plain function
      // pointer of exactly that type, which then lets the pointers be compared.
      const Kernel* target = group[static_cast<std::size_t>(n)][static_cast<std::size_t>(k)].target<Kernel>();
      ASSERT_NE(target, nullptr);
      EXPECT_EQ(*target, expected[n][k]) << n << " " << k;
    }
  }
}

TEST(PhotonColumns, RepeatTheInputModesColumns) {
  std::mt19937 gen(137);
  const ComplexMatrix u = haar_unitary(4, gen);
  // Each mode's column is repeated as many times as it holds photons, in mode order: {2,0,1,0}
  // gives columns 0, 0, 2.
  const ComplexMatrix s = Backend::repeatColumns(u, fs({2, 0, 1, 0}));
  ASSERT_EQ(s.rows(), 4);
  ASSERT_EQ(s.cols(), 3);
  EXPECT_EQ(s.col(0), u.col(0));
  EXPECT_EQ(s.col(1), u.col(0));
  EXPECT_EQ(s.col(2), u.col(2));
  // A two-mode state against the four-mode unitary is refused with out_of_range.
  EXPECT_THROW_MSG(Backend::repeatColumns(u, fs({1, 1})), std::out_of_range, "invalid mode");
}

TEST(Coefficients, StartAtTheInputNormalisation) {
  // Three photons give 2^3 = 8 subset coefficients. Only the full subset (the last one) is
  // nonzero, at 1/sqrt(2!·1!·0!) = 1/sqrt(2).
  const std::vector<cd> c = Backend::initial_coefficients(fs({2, 1, 0}));
  ASSERT_EQ(c.size(), 8u);
  for (std::size_t t = 0; t + 1 < c.size(); ++t) EXPECT_EQ(c[t], cd(0.0));
  EXPECT_DOUBLE_EQ(c.back().real(), 1.0 / std::sqrt(2.0));
  EXPECT_EQ(c.back().imag(), 0.0);
  // 2^31 coefficients do not fit in the 32-bit subset masks: refused before anything is allocated.
  EXPECT_THROW_MSG(Backend::initial_coefficients(fs({31})), std::length_error,
                   "cannot create std::vector larger than max_size()");
}

/// All amplitudes of one input by one walker and computer.
template <typename W, typename C>
std::vector<cd> walk(const ComplexMatrix& u, const FockState& input) {
  // The calls go in order: unitary, then input state, then the walk, which fills the amplitudes
  // read afterwards.
  Backend::SLAP slap;
  slap.setUnitary(u);
  slap.setInputState(input);
  slap.walkTree<W, C>();
  return slap.getAmplitudes();
}

TEST(Computers, GenericAndUnrolledAgreeUpToFourPhotons) {
  std::mt19937 gen(137);
  const ComplexMatrix u = haar_unitary(5, gen);
  for (const FockState& input : {fs({1, 0, 0, 0, 0}), fs({1, 1, 0, 0, 0}), fs({0, 2, 0, 0, 0}), fs({1, 0, 2, 0, 0}),
                                 fs({1, 1, 1, 1, 0}), fs({0, 0, 4, 0, 0}), fs({2, 0, 0, 1, 1})}) {
    // Both computers run on the same naive walk. The inputs stay at four photons or fewer, the
    // largest count with unrolled kernels in the group.
    const auto generic = walk<Backend::SLAPWalkerNaive, Backend::SLAPComputer>(u, input);
    const auto unrolled = walk<Backend::SLAPWalkerNaive, Backend::SLAPComputer_unrolled>(u, input);
    // Amplitudes are indexed by the natural order of the 5-mode states with the input's photon
    // count.
    const std::vector<FockState> space = natural_order(5, input.n());
    ASSERT_EQ(generic.size(), space.size());
    ASSERT_EQ(unrolled.size(), space.size());
    for (std::size_t i = 0; i < space.size(); ++i) {
      EXPECT_LT(std::abs(generic[i] - unrolled[i]), 1e-14) << input << space[i];
      EXPECT_LT(std::abs(generic[i] - expected_amplitude(u, space[i], input)), 1e-13) << input << space[i];
    }
  }
}

TEST(Computers, ClosedFormsOfOneAndTwoPhotons) {
  std::mt19937 gen(11);
  const ComplexMatrix u = haar_unitary(2, gen);
  // One photon in mode 1: the amplitude of output mode o is U[o][1].
  auto a = walk<Backend::SLAPWalkerNaive, Backend::SLAPComputer_unrolled>(u, fs({0, 1}));
  EXPECT_LT(std::abs(a[0] - u(0, 1)), 1e-15);
  EXPECT_LT(std::abs(a[1] - u(1, 1)), 1e-15);
  // |1,1>: |2,0> gets sqrt(2) U00 U01, |1,1> gets U00 U11 + U01 U10.
  a = walk<Backend::SLAPWalkerNaive, Backend::SLAPComputer_unrolled>(u, fs({1, 1}));
  EXPECT_LT(std::abs(a[0] - std::sqrt(2.0) * u(0, 0) * u(0, 1)), 1e-15);
  EXPECT_LT(std::abs(a[1] - (u(0, 0) * u(1, 1) + u(0, 1) * u(1, 0))), 1e-15);
  // |2,0>: |1,1> gets sqrt(2) U00 U10.
  a = walk<Backend::SLAPWalkerNaive, Backend::SLAPComputer>(u, fs({2, 0}));
  // In natural order the two-photon outputs are |2,0>, |1,1>, |0,2>, so a[1] is |1,1>.
  EXPECT_LT(std::abs(a[1] - std::sqrt(2.0) * u(0, 0) * u(1, 0)), 1e-15);
}

}  // namespace
