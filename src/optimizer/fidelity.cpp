#include "optimizer/fidelity.hpp"

#include <cmath>
#include <set>

#include "optimizer/optimizer_error.hpp"

namespace Circuit {

namespace msg = optimizer_messages;
using cd = std::complex<double>;

namespace {

ComplexMatrix matrix2(cd a, cd b, cd c, cd d) {
  ComplexMatrix m(2, 2);
  m << a, b, c, d;
  return m;
}

ComplexMatrix halfMatrix(cd a, cd b, cd c, cd d) { return matrix2(0.5 * a, 0.5 * b, 0.5 * c, 0.5 * d); }

// The target with the columns of the empty modes zeroed.
ComplexMatrix maskEmptyColumns(ComplexMatrix target, std::vector<int> const& emptyModes) {
  for (int mode : emptyModes)
    if (mode >= 0 && mode < target.cols()) target.col(mode).setZero();
  return target;
}

std::uint64_t keptModes(Eigen::Index n, std::vector<int> const& emptyModes) {
  std::set<int> empty;
  for (int mode : emptyModes)
    if (mode >= 0 && mode < n) empty.insert(mode);
  return static_cast<std::uint64_t>(n) - empty.size();
}

// X <- X A^dagger on columns p, p+1 (A is 2 x 2).
void applyRightAdjoint2(ComplexMatrix& x, Eigen::Index p, ComplexMatrix const& a) {
  cd const a00 = std::conj(a(0, 0)), a01 = std::conj(a(0, 1));
  cd const a10 = std::conj(a(1, 0)), a11 = std::conj(a(1, 1));
  for (Eigen::Index r = 0; r < x.rows(); ++r) {
    cd const x0 = x(r, p), x1 = x(r, p + 1);
    x(r, p) = x0 * a00 + x1 * a01;
    x(r, p + 1) = x0 * a10 + x1 * a11;
  }
}

// X <- A X on rows p, p+1 (A is 2 x 2).
void applyLeft2(ComplexMatrix& x, Eigen::Index p, ComplexMatrix const& a) {
  cd const a00 = a(0, 0), a01 = a(0, 1), a10 = a(1, 0), a11 = a(1, 1);
  for (Eigen::Index c = 0; c < x.cols(); ++c) {
    cd const y0 = x(p, c), y1 = x(p + 1, c);
    x(p, c) = a00 * y0 + a01 * y1;
    x(p + 1, c) = a10 * y0 + a11 * y1;
  }
}

}  // namespace

ComplexMatrix beamSplitterDerivative(BeamSplitter_Rx const&, double theta) {
  double const c = std::cos(theta / 2), s = std::sin(theta / 2);
  return halfMatrix(-s, cd(0, c), cd(0, c), -s);
}

ComplexMatrix beamSplitterDerivative(BeamSplitter_Ry const&, double theta) {
  double const c = std::cos(theta / 2), s = std::sin(theta / 2);
  return halfMatrix(-s, -c, c, -s);
}

ComplexMatrix beamSplitterDerivative(BeamSplitter_H const&, double theta) {
  double const c = std::cos(theta / 2), s = std::sin(theta / 2);
  return halfMatrix(-s, c, c, s);
}

CircuitOptimizationFidelity::CircuitOptimizationFidelity(ComplexMatrix const& target,
                                                         std::shared_ptr<CompositeCircuit> const& circuit,
                                                         std::vector<int> const& emptyModes)
    : ACircuitOptimizationProblem(maskEmptyColumns(target, emptyModes),
                                  std::make_shared<CompositeCircuit>(circuit, true)),
      n_(keptModes(target.cols(), emptyModes)) {
  // With no kept mode the fitness would be 0/0 and every descent meaningless.
  if (n_ == 0) throw_incompatible(msg::kAllModesEmpty);
}

std::unique_ptr<ACircuitOptimizationProblem> CircuitOptimizationFidelity::clone() const {
  return std::make_unique<CircuitOptimizationFidelity>(*this);
}

double CircuitOptimizationFidelity::computeFitness(ComplexMatrix const& u) const {
  Eigen::Index const rows = std::min(target_.rows(), u.rows());
  Eigen::Index const cols = std::min(target_.cols(), u.cols());
  cd t = 0.0;
  for (Eigen::Index j = 0; j < rows; ++j)
    for (Eigen::Index k = 0; k < cols; ++k) t += std::conj(target_(j, k)) * u(j, k);
  double const n2 = static_cast<double>(n_ * n_);
  return 1.0 - std::norm(t) / n2;
}

std::vector<double> CircuitOptimizationFidelity::computeGradient(ComplexMatrix const& u) {
  gradient_.clear();
  x_.noalias() = targetAdjoint_ * u;
  kappa_ = std::conj(x_.trace());
  for (index_ = 0; index_ < wrappers_.size(); ++index_) {
    ComponentWrapper const& wrapper = current();
    if (wrapper.fixed)
      processFixedUnitary();
    else
      wrapper.component->component->accept(*this);
  }
  return gradient_;
}

void CircuitOptimizationFidelity::processFixedUnitary() {
  ComponentWrapper const& wrapper = current();
  auto const p = static_cast<Eigen::Index>(wrapper.component->startingMode);
  Eigen::Index const k = wrapper.unitary.rows();
  if (k == 0) return;
  if (k == 1) {
    x_.col(p) *= wrapper.adjoint(0, 0);
    x_.row(p) *= wrapper.unitary(0, 0);
  } else if (k == 2) {
    applyRightAdjoint2(x_, p, wrapper.unitary);
    applyLeft2(x_, p, wrapper.unitary);
  } else {
    x_.middleCols(p, k) = (x_.middleCols(p, k) * wrapper.adjoint).eval();
    x_.middleRows(p, k) = (wrapper.unitary * x_.middleRows(p, k)).eval();
  }
}

void CircuitOptimizationFidelity::process(PhaseShifter const&) {
  ComponentWrapper const& wrapper = current();
  auto const p = static_cast<Eigen::Index>(wrapper.component->startingMode);
  cd const e = std::polar(1.0, wrapper.value);
  x_.col(p) *= std::conj(e);
  cd const dt = cd(0, 1) * e * x_(p, p);
  gradient_.push_back(-2.0 / static_cast<double>(n_ * n_) * std::real(kappa_ * dt));
  x_.row(p) *= e;
}

void CircuitOptimizationFidelity::processBeamSplitter(ComplexMatrix const& core, ComplexMatrix const& derivative) {
  ComponentWrapper const& wrapper = current();
  auto const p = static_cast<Eigen::Index>(wrapper.component->startingMode);
  // E = diag(e^{i phi_tr}, e^{i phi_br}) . core . diag(e^{i phi_tl}, e^{i phi_bl}); dE likewise.
  auto const& ph = wrapper.phases;
  ComplexMatrix e(2, 2), de(2, 2);
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b) {
      cd const factor = ph[2 + a] * ph[b];
      e(a, b) = factor * core(a, b);
      de(a, b) = factor * derivative(a, b);
    }
  applyRightAdjoint2(x_, p, e);
  cd dt = 0.0;
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b) dt += de(a, b) * x_(p + b, p + a);
  gradient_.push_back(-2.0 / static_cast<double>(n_ * n_) * std::real(kappa_ * dt));
  applyLeft2(x_, p, e);
}

// The cores are written out rather than read from a beam splitter built per
// evaluation: the sweep runs once per gradient, for every variable component.
void CircuitOptimizationFidelity::process(BeamSplitter_Rx const& b) {
  double const theta = current().value;
  double const c = std::cos(theta / 2), s = std::sin(theta / 2);
  processBeamSplitter(matrix2(c, cd(0, s), cd(0, s), c), beamSplitterDerivative(b, theta));
}

void CircuitOptimizationFidelity::process(BeamSplitter_Ry const& b) {
  double const theta = current().value;
  double const c = std::cos(theta / 2), s = std::sin(theta / 2);
  processBeamSplitter(matrix2(c, -s, s, c), beamSplitterDerivative(b, theta));
}

void CircuitOptimizationFidelity::process(BeamSplitter_H const& b) {
  double const theta = current().value;
  double const c = std::cos(theta / 2), s = std::sin(theta / 2);
  processBeamSplitter(matrix2(c, s, s, -c), beamSplitterDerivative(b, theta));
}

void CircuitOptimizationFidelity::process(Unitary const&) { throw_incompatible(msg::kVariableUnitary); }
void CircuitOptimizationFidelity::process(Permutation const&) { throw_incompatible(msg::kVariablePermutation); }
void CircuitOptimizationFidelity::process(Barrier const&) { throw_incompatible(msg::kVariableBarrier); }
void CircuitOptimizationFidelity::process(CompositeCircuit const&) { throw_incompatible(msg::kComposite); }

}  // namespace Circuit
