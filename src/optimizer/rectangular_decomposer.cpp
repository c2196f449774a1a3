#include "optimizer/rectangular_decomposer.hpp"

#include <cmath>
#include <complex>
#include <new>
#include <stdexcept>

#include <nlopt.h>

#include "circuit/beam_splitter.hpp"
#include "circuit/phase_shifter.hpp"
#include "optimizer/sincos.hpp"
#include "optimizer/two_mode.hpp"
#include "runtime/config.hpp"
#include "runtime/logging.hpp"

namespace Circuit {

namespace {

using cd = std::complex<double>;

constexpr char const* kNotUnitary = "Rectangular decomposition only works for unitary matrices";
constexpr char const* kFailed = "RectangularDecomposer: decomposition failed";
constexpr char const* kNotComputed =
    "RectangularDecomposer must be computed before giving the resulting interferometer";
constexpr char const* kNotConverged = "max iteration reach for optimisation.";

// NLopt's error codes, reported as its C++ interface would.
[[noreturn]] void throwNloptError(nlopt_result code) {
  switch (code) {
    case NLOPT_OUT_OF_MEMORY: throw std::bad_alloc();
    case NLOPT_INVALID_ARGS: throw std::invalid_argument("nlopt invalid argument");
    case NLOPT_ROUNDOFF_LIMITED: throw std::runtime_error("nlopt roundoff-limited");
    case NLOPT_FORCED_STOP: throw std::runtime_error("nlopt forced stop");
    default: throw std::runtime_error("nlopt failure");
  }
}

// NLopt's generator drives PRAXIS's random steps; reseeding it for every
// decomposition makes the result a function of the matrix alone.
constexpr unsigned long kPraxisSeed = 20160915;

}  // namespace

RectangularDecomposer::RectangularDecomposer(double precision)
    : precision_(precision), solver_(nlopt_create(NLOPT_LN_PRAXIS, 2), &nlopt_destroy) {
  if (!solver_) throw std::bad_alloc();
  nlopt_set_ftol_abs(solver_.get(), 1e-16);
}

double RectangularDecomposer::Objective::evaluate(unsigned, double const* x, double*, void* data) {
  auto const& o = *static_cast<Objective const*>(data);
  double s1, c1, s2, c2;
  fastSinCos(x[0], s1, c1);
  fastSinCos(x[1], s2, c2);
  cd const b(c1, s1), a(c2, s2);
  if (o.fromRight) {
    // conj(T00) = conj(b (a - 1) / 2), conj(T01) = conj(i (a + 1) / 2).
    cd const t00 = 0.5 * mul(b, a - 1.0), t01 = 0.5 * cd(-a.imag(), a.real() + 1.0);
    return std::norm(mul(o.w0, std::conj(t00)) + mul(o.w1, std::conj(t01)));
  }
  // T10 = i b (a + 1) / 2, T11 = (1 - a) / 2.
  cd const ba = mul(b, a + 1.0);
  cd const t10 = 0.5 * cd(-ba.imag(), ba.real()), t11 = 0.5 * (1.0 - a);
  return std::norm(mul(t10, o.w0) + mul(t11, o.w1));
}

std::array<double, 2> RectangularDecomposer::Objective::zero() const {
  // From the right, conj(b) tan(t2/2) = -w1/w0; from the left, b / tan(t2/2) = w1/w0.
  if (fromRight) return {std::arg(-w0 * std::conj(w1)), 2 * std::atan2(std::abs(w1), std::abs(w0))};
  return {std::arg(w1 * std::conj(w0)), 2 * std::atan2(std::abs(w0), std::abs(w1))};
}

RectangularDecomposer::Matrix2 RectangularDecomposer::blockMatrix(double theta1, double theta2) {
  cd const a = std::polar(1.0, theta2), b = std::polar(1.0, theta1);
  cd const i(0, 1);
  Matrix2 t;
  t << b * (a - 1.0) / 2.0, i * (a + 1.0) / 2.0, i * b * (a + 1.0) / 2.0, (1.0 - a) / 2.0;
  return t;
}

void RectangularDecomposer::decompose(ComplexMatrix const& unitary) {
  target_ = unitary;
  if (target_.rows() != target_.cols() || !target_.isUnitary(config.unitary_check_precision))
    throw std::runtime_error(kNotUnitary);
  // The size becomes the decomposer's only on success: a failed run of another
  // size must not change what getInterferometer builds from the last success.
  workSize_ = target_.rows();
  w_ = target_;
  nlopt_srand(kPraxisSeed);
  left_.clear();
  right_.clear();
  try {
    _diagonalizeMatrix();
    _reverseLeftMatrices();
    _buildInterferometers();
  } catch (std::exception const& e) {
    Logging::log(Logging::General, spdlog::level::err, "RectangularDecomposer::decompose(): {}", e.what());
    throw std::runtime_error(kFailed);
  }
  n_ = workSize_;
  computed_ = true;
}

std::array<double, 2> RectangularDecomposer::_solve(Objective const& objective) const {
  // PRAXIS starts from the closed-form zero rather than from (pi/2, pi/2): it
  // then needs a third fewer evaluations and always ends near 1e-32, where
  // from the fixed point about one fit in 2000 stops with the element still
  // above 1e-12, which bounds the accuracy of the whole mesh.
  nlopt_set_min_objective(solver_.get(), &Objective::evaluate, const_cast<Objective*>(&objective));
  std::array<double, 2> x = objective.zero();
  double minf = 0.0;
  nlopt_result const code = nlopt_optimize(solver_.get(), x.data(), &minf);
  if (code < 0) throwNloptError(code);
  if (!(minf < precision_)) throw std::runtime_error(kNotConverged);
  return x;
}

void RectangularDecomposer::_nullifyMatrixElement(Eigen::Index r, Eigen::Index c, bool fromRight) {
  if (fromRight) {
    // Element (r, c) once columns c, c+1 become (columns) . T^H.
    auto const angles = _solve(Objective{w_(r, c), w_(r, c + 1), true});
    mixColumns(w_, c, blockMatrix(angles[0], angles[1]).adjoint());
    right_.push_back({angles, c});
  } else {
    // Element (r, c) once rows r-1, r become T . (rows).
    auto const angles = _solve(Objective{w_(r - 1, c), w_(r, c), false});
    Matrix2 const t = blockMatrix(angles[0], angles[1]);
    mixRows(w_, r - 1, t);
    left_.push_back({t, r});
  }
}

void RectangularDecomposer::_diagonalizeMatrix() {
  Eigen::Index const n = workSize_;
  for (Eigen::Index i = 0; i + 1 < n; ++i) {
    for (Eigen::Index j = 0; j <= i; ++j) {
      if (i % 2 == 1)
        _nullifyMatrixElement(n - 1 + j - i, j, false);
      else
        _nullifyMatrixElement(n - 1 - j, i - j, true);
    }
  }
}

void RectangularDecomposer::_reverseLeftMatrices() {
  for (auto it = left_.rbegin(); it != left_.rend(); ++it) {
    Eigen::Index const r = it->row;
    mixRows(w_, r - 1, it->block.adjoint());
    _nullifyMatrixElement(r, r - 1, true);
  }
}

void RectangularDecomposer::_buildInterferometers() {
  auto const n = static_cast<unsigned int>(workSize_);
  auto mesh = std::make_shared<CompositeCircuit>(n, "Rectangular interferometer");
  for (auto const& [angles, column] : right_) {
    auto const c = static_cast<unsigned int>(column);
    mesh->add(c, std::make_shared<PhaseShifter>(angles[0]));
    mesh->add(c, std::make_shared<BeamSplitter_Rx>(M_PI / 2));
    mesh->add(c, std::make_shared<PhaseShifter>(angles[1]));
    mesh->add(c, std::make_shared<BeamSplitter_Rx>(M_PI / 2));
  }
  auto phases = std::make_shared<CompositeCircuit>(n, "PhaseCorrection");
  for (unsigned int i = 0; i < n; ++i)
    phases->add(i, std::make_shared<PhaseShifter>(std::atan2(w_(i, i).imag(), w_(i, i).real())));
  mesh_ = std::move(mesh);
  phaseCorrection_ = std::move(phases);
}

std::shared_ptr<CompositeCircuit> RectangularDecomposer::getInterferometer(bool addPhaseCorrection) const {
  if (!computed_) throw std::runtime_error(kNotComputed);
  if (!addPhaseCorrection) return mesh_;
  auto circuit = std::make_shared<CompositeCircuit>(static_cast<unsigned int>(n_),
                                                    "Rectangular interferometer with phase correction");
  circuit->add(0, mesh_, true);
  circuit->add(0, phaseCorrection_, true);
  return circuit;
}

}  // namespace Circuit
