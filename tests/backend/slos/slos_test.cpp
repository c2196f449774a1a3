// The first generation alone: raw amplitudes, the per-input cache, single lookups, and the path computer.
#include "backend/slos/slos.hpp"
#include "backend/slos/slos_path_computer.hpp"

#include <sys/resource.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/slos/slos_testing.hpp"
#include "test_util.hpp"

namespace {

using namespace slos_testing;

// Copies the entries in the matrix's own storage order, the flat form that the flat-vector
// constructor and the path computer read; the construction test shows this order agrees with
// u(row, col) for a 2-mode matrix.
std::vector<cd> flat(const ComplexMatrix& u) { return std::vector<cd>(u.data(), u.data() + u.size()); }

// Each test gets a 2-mode Haar unitary drawn from a fixed seed, loaded into a fresh backend before
// anything else runs.
class SlosFirstGeneration : public ::testing::Test {
 protected:
  void SetUp() override {
    u_ = haar_unitary(2, gen_);
    backend_.setUnitary(u_);
  }
  std::mt19937 gen_{137};
  ComplexMatrix u_;
  Backend::SLOS backend_;
};

// Raw amplitudes are unnormalised sums of column products, listed for the outputs |2,0>, |1,1>,
// |0,2>; probabilities multiply each squared amplitude by the output's factorial product, so by 2
// at both ends and by 1 in the middle.
TEST_F(SlosFirstGeneration, RawAmplitudesOfTwoPhotons) {
  const ComplexMatrix& u = u_;
  backend_.setInputState(fs({1, 1}));
  const std::vector<cd> a = backend_.getAmplitudes();
  const std::vector<cd> raw{u(0, 0) * u(0, 1), u(0, 0) * u(1, 1) + u(1, 0) * u(0, 1), u(1, 0) * u(1, 1)};
  const std::vector<double> p = backend_.computeProbabilities();
  const std::vector<double> expected_p{2 * std::norm(raw[0]), std::norm(raw[1]), 2 * std::norm(raw[2])};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_LT(std::abs(a[i] - raw[i]), 1e-15);
    EXPECT_NEAR(p[i], expected_p[i], 1e-15);
  }

  // Both photons now come from column 0, so the middle output collects the same product twice;
  // probability divides by the input's 2! and multiplies by the output's factorials: |2 u00 u10|^2
  // / 2 = 2 |u00 u10|^2, and |u00^2|^2 * 2 / 2 = |u00|^4.
  backend_.setInputState(fs({2, 0}));
  const std::vector<cd> b = backend_.getAmplitudes();
  EXPECT_LT(std::abs(b[0] - u(0, 0) * u(0, 0)), 1e-15);
  EXPECT_LT(std::abs(b[1] - 2.0 * u(0, 0) * u(1, 0)), 1e-15);
  EXPECT_LT(std::abs(b[2] - u(1, 0) * u(1, 0)), 1e-15);
  const std::vector<double> q = backend_.computeProbabilities();
  EXPECT_NEAR(q[0], std::pow(std::abs(u(0, 0)), 4), 1e-15);
  EXPECT_NEAR(q[1], 2 * std::norm(u(0, 0) * u(1, 0)), 1e-15);
  EXPECT_NEAR(q[2], std::pow(std::abs(u(1, 0)), 4), 1e-15);
}

TEST_F(SlosFirstGeneration, SingleLookupsFromTheCache) {
  const FockState input = fs({2, 0}), middle = fs({1, 1});
  // A different photon count gives 0 without any lookup; the same count with nothing computed yet
  // throws from the map that is searched.
  EXPECT_EQ(backend_.probampli_be(input, fs({1, 0}), std::nullopt, false), 0.0);  // other photon count
  EXPECT_THROW_MSG(backend_.probampli_be(input, middle, std::nullopt, false), std::out_of_range, "map::at");
  EXPECT_THROW_MSG(backend_.probampli_be(input, middle, 1ULL, false), std::out_of_range, "unordered_map::at");

  backend_.setInputState(input);
  EXPECT_TRUE(backend_.compile());
  // The normalised amplitude is the raw 2 u00 u10 times sqrt(1!1! / 2!), which gives sqrt(2) u00
  // u10.
  const cd expected = std::sqrt(2.0) * u_(0, 0) * u_(1, 0);
  EXPECT_LT(std::abs(backend_.probampli_be(input, middle, std::nullopt, true) - expected), 1e-15);
  EXPECT_LT(std::abs(backend_.probampli_be(input, middle, 1ULL, false) - 2.0 * u_(0, 0) * u_(1, 0)), 1e-15);
  EXPECT_NEAR(backend_.prob_be(input, middle, std::nullopt), std::norm(expected), 1e-15);
  // |0,1> holds one photon against the input's two, so the probability is 0.
  EXPECT_EQ(backend_.prob_be(input, fs({0, 1}), std::nullopt), 0.0);
  EXPECT_THROW(backend_.probampli_be(input, middle, 3ULL, false), std::out_of_range);
  // A three-mode state against a two-mode input is rejected outright.
  EXPECT_THROW_MSG(backend_.probampli_be(input, fs({1, 0, 1}), std::nullopt, false), std::invalid_argument,
                   "incorrect fock state");
}

TEST_F(SlosFirstGeneration, CachingRules) {
  // compile() returns true only when it rebuilt the results and false when nothing has changed
  // since the last build.
  const FsMask mask(2, 2, "1 ");
  backend_.setMask(mask);
  backend_.setInputState(fs({1, 1}));
  EXPECT_TRUE(backend_.compile());
  EXPECT_FALSE(backend_.compile());
  backend_.setMask(mask);  // an equal mask keeps everything
  EXPECT_FALSE(backend_.compile());
  // Setting an input always discards the cache, even when the state is the same.
  backend_.setInputState(fs({1, 1}));  // even the same state starts afresh
  EXPECT_TRUE(backend_.compile());
  backend_.setMask(FsMask(2, 2, " 1"));
  EXPECT_TRUE(backend_.compile());
  // Under the second mask only |1,1> of the three two-photon states remains.
  EXPECT_EQ(backend_.getFockSpace(), std::vector<FockState>{fs({1, 1})});
  backend_.setMask(std::nullopt);
  EXPECT_TRUE(backend_.compile());
  backend_.setMask(std::nullopt);
  EXPECT_FALSE(backend_.compile());
  EXPECT_EQ(backend_.getFockSpace().size(), 3U);
  // Setting a unitary forces a rebuild even when the matrix is unchanged.
  backend_.setUnitary(u_);
  EXPECT_TRUE(backend_.compile());
}

TEST_F(SlosFirstGeneration, FockSpaceBeforeAnyResult) {
  // The space can be listed before any build, and listing it does not compile: the next compile()
  // still reports a rebuild.
  backend_.setInputState(fs({0, 3}));
  EXPECT_EQ(backend_.getFockSpace(), natural_order(2, 3));
  EXPECT_TRUE(backend_.compile());
}

TEST(SlosConstruction, FlatUnitaryMustBeSquare) {
  std::mt19937 gen(137);
  const ComplexMatrix u = haar_unitary(2, gen);
  // The flat constructor takes m*m entries and the mode count; a single photon in mode 1 yields
  // column 1 of u.
  Backend::SLOS backend(flat(u), 2);
  backend.setInputState(fs({0, 1}));
  const std::vector<cd> a = backend.getAmplitudes();
  EXPECT_EQ(a, (std::vector<cd>{u(0, 1), u(1, 1)}));
  // Four entries cannot form a 3x3 matrix and three entries cannot form a 2x2 one, so both throw.
  EXPECT_THROW(Backend::SLOS(flat(u), 3), std::invalid_argument);
  EXPECT_THROW(Backend::SLOS(std::vector<cd>(3), 2), std::invalid_argument);
}

TEST(SlosNormalizeOutput, MultipliesByTheOutputFactorials) {
  // Each entry is multiplied by its output's factorial product: 3! = 6 for |3,0> and |0,3>, and
  // 2!1! = 2 for the mixed states.
  const FsArray array(2, 3);  // |3,0>, |2,1>, |1,2>, |0,3>
  Eigen::VectorXd c = Eigen::VectorXd::Ones(4);
  Backend::allProbabilitiesNormalizeOutput(c, array);
  EXPECT_EQ(c, (Eigen::VectorXd(4) << 6, 2, 2, 6).finished());
  Eigen::VectorXd empty(0);
  Backend::allProbabilitiesNormalizeOutput(empty, array);
  // Entries are scaled in place before the bound check fails, so the first four stay scaled and
  // the fifth stays at 1.
  Eigen::VectorXd longer = Eigen::VectorXd::Ones(5);
  EXPECT_THROW_MSG(Backend::allProbabilitiesNormalizeOutput(longer, array), std::out_of_range, "index too large");
  EXPECT_EQ(longer, (Eigen::VectorXd(5) << 6, 2, 2, 6, 1).finished());
}

/// Virtual memory of this process, from /proc.
std::size_t vm_size() {
  // Reads /proc/self/status one token at a time until the VmSize: key, whose value is in kB;
  // returns 0 when the key never appears.
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      std::size_t kb;
      status >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

/// Caps the address space a little above its current size for the scope's lifetime.
class AddressSpaceCap {
 public:
  // Saves the old limits, then sets the soft limit to the current size plus the headroom, clamped
  // to a finite hard maximum because setrlimit refuses a soft limit above the hard one.
  explicit AddressSpaceCap(std::size_t headroom) {
    getrlimit(RLIMIT_AS, &saved_);
    rlimit cap = saved_;
    cap.rlim_cur = vm_size() + headroom;
    if (saved_.rlim_max != RLIM_INFINITY && cap.rlim_cur > saved_.rlim_max) cap.rlim_cur = saved_.rlim_max;
    setrlimit(RLIMIT_AS, &cap);
  }
  // Restores the saved limits on scope exit, so a throwing assertion cannot leave the process
  // capped.
  ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &saved_); }

 private:
  rlimit saved_{};
};

TEST(SlosCompilation, FailureMidwayLeavesNothingHalfBuilt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer reserves address space of its own";
#endif
  // 256 modes, 3 photons: the one- and two-photon layers take a few hundred kilobytes, the
  // three-photon link table 25 MB, so a 16 MB cap fails the compilation at its last layer.
  std::mt19937 gen(137);
  const ComplexMatrix u = haar_unitary(256, gen);
  Backend::SLOS backend;
  backend.setUnitary(u);
  std::vector<int> counts(256, 0);
  counts[0] = 2;
  counts[7] = 1;
  const FockState input(counts);
  backend.setInputState(input);
  {
    // The headroom is 16 MiB (16 << 20 bytes).
    const AddressSpaceCap cap(16 << 20);
    EXPECT_THROW(backend.getAmplitudes(), std::bad_alloc);
  }
  // The retry, with no setter in between, compiles from scratch.
  const std::vector<cd>& a = backend.getAmplitudes();
  const std::vector<FockState> space = backend.getFockSpace();
  // 258 * 257 * 256 / 6 = 2829056 states of 3 photons in 256 modes.
  ASSERT_EQ(a.size(), 2829056U);  // C(258, 3)
  ASSERT_EQ(space.size(), a.size());
  double total = 0.0;
  for (double p : backend.computeProbabilities()) total += p;
  EXPECT_NEAR(total, 1.0, 1e-10);
  // Samples spread across the space, including the first entry and the last one (size - 1).
  for (std::size_t i : {0UL, 1UL, 300UL, 40000UL, 2829055UL}) {
    // The raw amplitude times sqrt(output factorials / input factorials) is the normalised one;
    // here the input's product is 2! * 1! = 2, and the result is checked against the permanent
    // formula.
    const cd normalised = a[i] * std::sqrt(space[i].prodnfact() / input.prodnfact());
    EXPECT_LT(std::abs(normalised - expected_amplitude(u, space[i], input)), 1e-13) << space[i];
  }
}

// ---- the path computer

class PathComputer : public ::testing::Test {
 protected:
  // The maps link the one-photon layer to the vacuum and the two-photon layer to the one-photon
  // layer; sizes_ holds the 1, 2 and 3 states of 0, 1 and 2 photons in 2 modes.
  void SetUp() override {
    u_ = haar_unitary(2, gen_);
    maps_.emplace_back(one_, vacuum_, true);
    maps_.emplace_back(two_, one_, true);
  }
  // A root computer at level 0 walks the input's layers and stores its amplitudes in cache_ under
  // the input state.
  void run(const FockState& input) {
    Backend::SLOSPathComputer root(0, input, sizes_, 2, std::nullopt, cache_);
    root.compute(flat(u_), maps_, std::nullopt, std::nullopt);
  }
  std::mt19937 gen_{137};
  ComplexMatrix u_;
  FsArray vacuum_{2, 0}, one_{2, 1}, two_{2, 2};
  std::vector<FsMap> maps_;
  std::vector<unsigned long> sizes_{1, 2, 3};
  Backend::AmplitudeCache cache_;
};

TEST_F(PathComputer, ChainsTheLayersOfTheInput) {
  const ComplexMatrix& u = u_;
  run(fs({2, 0}));
  run(fs({0, 2}));  // both photons from mode 1
  const std::vector<cd>& a = cache_.at(fs({2, 0}));
  const std::vector<cd>& b = cache_.at(fs({0, 2}));
  // |2,0> draws both photons from column 0 and |0,2> from column 1, so the two results differ only
  // in the column used.
  const std::vector<cd> ea{u(0, 0) * u(0, 0), 2.0 * u(0, 0) * u(1, 0), u(1, 0) * u(1, 0)};
  const std::vector<cd> eb{u(0, 1) * u(0, 1), 2.0 * u(0, 1) * u(1, 1), u(1, 1) * u(1, 1)};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_LT(std::abs(a[i] - ea[i]), 1e-15);
    EXPECT_LT(std::abs(b[i] - eb[i]), 1e-15);
  }
}

TEST_F(PathComputer, VacuumAndCachedInputs) {
  run(fs({0, 0}));
  // The vacuum's single amplitude is 1.
  EXPECT_EQ(cache_.at(fs({0, 0})), std::vector<cd>{1.0});
  const std::vector<cd> marker{7.0, 8.0, 9.0};
  cache_[fs({1, 1})] = marker;
  // An input already in the cache is left as it is: the marker survives the run.
  run(fs({1, 1}));
  EXPECT_EQ(cache_.at(fs({1, 1})), marker);
}

}  // namespace
