/*
 * Tests for the rectangular decomposer and its helpers. They check the fast sine and cosine
 * against the C library and the 2-mode block matrix against the circuit it stands for. They also
 * check that the objective's closed-form zero really nulls the targeted element. Full
 * decompositions must rebuild Haar-random and special unitaries with the expected component
 * counts, keep the mesh cached while building a fresh phase-corrected circuit on each call, and
 * fail cleanly. A failed run keeps the earlier result, and a run gives the same circuit whatever
 * came before it.
 */
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "optimizer/optimizer_testing.hpp"
#include "optimizer/rectangular_decomposer.hpp"
#include "optimizer/sincos.hpp"
#include "states/log_capture.hpp"
#include "test_util.hpp"

using namespace Circuit;
using namespace optimizer_testing;

namespace {

using Decomposer = RectangularDecomposer;

// Rebuilds the matrix from the phase-corrected interferometer, the one expected to equal the input
// exactly.
ComplexMatrix rebuilt(Decomposer const& d) { return d.getInterferometer(true)->unitary(); }

// Largest entrywise absolute difference, so every tolerance below bounds the worst single entry.
double distance(ComplexMatrix const& a, ComplexMatrix const& b) { return (a - b).cwiseAbs().maxCoeff(); }

class RectangularDecomposerTest : public RestoresConfig<> {};

}  // namespace

TEST(FastSinCos, MatchesTheCLibrary) {
  std::mt19937 rng(5);
  double worst = 0;
  for (int i = 0; i < 200000; ++i) {
    // Half the points lie in [-10, 10] and half reach up to 3e6 in size, to exercise the argument
    // reduction on large inputs.
    double const x = i < 100000 ? uniform(rng, -10, 10) : uniform(rng, -1e6, 1e6) * (i % 2 ? 1 : 3);
    double s, c;
    fastSinCos(x, s, c);
    worst = std::max({worst, std::fabs(s - std::sin(x)), std::fabs(c - std::cos(x))});
  }
  // 2.3e-16 is about one ulp near 1, so the fast routine must stay within roughly one rounding
  // step of std::sin and std::cos.
  EXPECT_LE(worst, 2.3e-16);
  double s, c;
  fastSinCos(INFINITY, s, c);
  EXPECT_TRUE(std::isnan(s) && std::isnan(c));
}

TEST(RectangularBlock, MatchesItsCircuitAndClosedFormZeros) {
  std::mt19937 rng(8);
  for (int trial = 0; trial < 200; ++trial) {
    double const t1 = uniform(rng, -7, 7), t2 = uniform(rng, -7, 7);
    CompositeCircuit block(2, "");
    block.add(0, std::make_shared<PhaseShifter>(t1));
    block.add(0, std::make_shared<BeamSplitter_Rx>(M_PI / 2));
    block.add(0, std::make_shared<PhaseShifter>(t2));
    block.add(0, std::make_shared<BeamSplitter_Rx>(M_PI / 2));
    // The block is phase t1, a 50:50 Rx, phase t2 and another 50:50 Rx, all on modes 0 and 1, and
    // blockMatrix must give its product directly.
    ComplexMatrix const t = Decomposer::blockMatrix(t1, t2);
    ASSERT_LT(distance(block.unitary(), t), 1e-15);

    cd const w0(uniform(rng, -1, 1), uniform(rng, -1, 1)), w1(uniform(rng, -1, 1), uniform(rng, -1, 1));
    for (bool fromRight : {false, true}) {
      Decomposer::Objective const objective{w0, w1, fromRight};
      auto const zero = objective.zero();
      // Called with a null gradient pointer, so only the value is asked for; the const_cast is
      // there because the data argument is a non-const pointer.
      double const f = Decomposer::Objective::evaluate(2, zero.data(), nullptr, const_cast<Decomposer::Objective*>(&objective));
      EXPECT_LT(f, 1e-30) << fromRight;
      // The objective is the squared element the block leaves behind.
      ComplexMatrix const tz = Decomposer::blockMatrix(zero[0], zero[1]);
      // From the right, the vector (w0, w1) meets the conjugated first row of the block; from the
      // left, the second row of the block meets the column (w0, w1).
      cd const element = fromRight ? w0 * std::conj(tz(0, 0)) + w1 * std::conj(tz(0, 1))
                                   : tz(1, 0) * w0 + tz(1, 1) * w1;
      EXPECT_NEAR(std::norm(element), f, 1e-30);
    }
  }
}

TEST_F(RectangularDecomposerTest, RebuildsHaarAndSpecialUnitaries) {
  std::mt19937 rng(31);
  std::vector<ComplexMatrix> cases;
  for (int n : {1, 2, 3, 4, 7, 16}) cases.push_back(randomUnitary(n, rng));
  cases.push_back(ComplexMatrix::Identity(5, 5));
  ComplexMatrix perm = ComplexMatrix::Zero(4, 4);
  perm(0, 2) = perm(1, 0) = perm(2, 3) = perm(3, 1) = 1;
  cases.push_back(perm);
  cases.push_back(BeamSplitter_H(1.1).unitary());
  Decomposer d(1e-6);
  for (auto const& u : cases) {
    auto const n = static_cast<unsigned int>(u.rows());
    d.decompose(u);
    auto mesh = d.getInterferometer(false);
    // The mesh without correction is cached, so the same pointer comes back on each call.
    EXPECT_EQ(mesh, d.getInterferometer(false));
    EXPECT_EQ(mesh->name(), "Rectangular interferometer");
    // n(n-1)/2 blocks of four components each make 2n(n-1), for example 24 for n = 4 and 0 for n =
    // 1; the corrected circuit adds one phase per mode.
    EXPECT_EQ(mesh->componentCount(), 2 * n * (n - 1));
    auto full = d.getInterferometer(true);
    EXPECT_EQ(full->name(), "Rectangular interferometer with phase correction");
    EXPECT_EQ(full->componentCount(), 2 * n * (n - 1) + n);
    // The corrected circuit, unlike the mesh, is built anew on each call.
    EXPECT_NE(full, d.getInterferometer(true));
    EXPECT_LT(distance(full->unitary(), u), 1e-13) << u;
    // The mesh alone is right up to one output phase per mode.
    ComplexMatrix const m = mesh->unitary();
    for (unsigned int i = 0; i < n; ++i)
      EXPECT_NEAR(m.row(i).cwiseAbs().maxCoeff(), u.row(i).cwiseAbs().maxCoeff(), 1e-13);
  }
}

TEST_F(RectangularDecomposerTest, OneModeIsOnePhase) {
  Decomposer d(1e-6);
  d.decompose(ComplexMatrix::Constant(1, 1, std::polar(1.0, 4.0)));
  auto full = d.getInterferometer(true);
  ASSERT_EQ(full->componentCount(), 1u);
  // The phase 4.0 is reported wrapped into (-π, π], as about -2.28.
  EXPECT_NEAR(full->components().front().component->parameters[0]->value(), 4.0 - 2 * M_PI, 1e-15);
}

TEST_F(RectangularDecomposerTest, Failures) {
  Decomposer d(1e-6);
  // Asking for a result before any decompose fails.
  EXPECT_THROW_MSG(d.getInterferometer(false), std::runtime_error,
                   "RectangularDecomposer must be computed before giving the resulting interferometer");
  // Non-square, square but not unitary, and single-column inputs are all refused with the same
  // message.
  EXPECT_THROW_MSG(d.decompose(ComplexMatrix::Zero(2, 3)), std::runtime_error,
                   "Rectangular decomposition only works for unitary matrices");
  EXPECT_THROW_MSG(d.decompose(ComplexMatrix::Ones(2, 2)), std::runtime_error,
                   "Rectangular decomposition only works for unitary matrices");
  ComplexMatrix column(2, 1);
  column << 1, 0;
  EXPECT_THROW_MSG(d.decompose(column), std::runtime_error,
                   "Rectangular decomposition only works for unitary matrices");
  // Unitarity is judged with the configured tolerance.
  ComplexMatrix nearly = ComplexMatrix::Identity(2, 2) * 1.001;
  EXPECT_THROW(d.decompose(nearly), std::runtime_error);
  config.unitary_check_precision = 1e-2;
  d.setPrecision(1e-2);
  EXPECT_NO_THROW(d.decompose(nearly));
  // The shared configuration goes back to 1e-6 so that the calls below judge unitarity as before.
  config.unitary_check_precision = 1e-6;

  std::mt19937 rng(3);
  ComplexMatrix const three = randomUnitary(3, rng);
  d.setPrecision(1e-6);
  d.decompose(three);
  auto const before = d.getInterferometer(false);
  // No fit gets strictly below 0: a failure, logged with its cause, that keeps
  // the earlier result, its size included.
  d.setPrecision(0.0);
  EXPECT_EQ(d.getPrecision(), 0.0);
  {
    LogCapture log("General");
    EXPECT_THROW_MSG(d.decompose(randomUnitary(5, rng)), std::runtime_error,
                     "RectangularDecomposer: decomposition failed");
    EXPECT_NE(log.text().find("[error] RectangularDecomposer::decompose(): max iteration reach for optimisation."),
              std::string::npos)
        << log.text();
  }
  // The failed run kept both the cached mesh pointer and the 3-mode corrected circuit, which still
  // rebuilds the earlier matrix.
  EXPECT_EQ(d.getInterferometer(false), before);
  EXPECT_EQ(d.getInterferometer(true)->m, 3u);
  EXPECT_LT(distance(rebuilt(d), three), 1e-13);
  // Sizes 0 and 1 need no fit.
  EXPECT_NO_THROW(d.decompose(ComplexMatrix::Identity(1, 1)));
  EXPECT_EQ(d.getInterferometer(true)->m, 1u);
}

TEST_F(RectangularDecomposerTest, SameMatrixSameCircuit) {
  std::mt19937 rng(12);
  ComplexMatrix const u = randomUnitary(8, rng);
  Decomposer a(1e-6), b(1e-6);
  a.decompose(u);
  b.decompose(randomUnitary(6, rng));
  // b first decomposes a 6-mode matrix; an identical description shows that nothing from that run
  // affects the 8-mode result.
  b.decompose(u);
  EXPECT_EQ(a.getInterferometer(true)->describe(), b.getInterferometer(true)->describe());
}
