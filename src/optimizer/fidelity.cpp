/*
 * Scores how close a circuit's unitary is to a target, blind to a global phase, and gives the
 * analytic gradient of that score. The constructor masks the target's empty-mode columns and
 * counts the kept modes N. `computeGradient` forms X = T'^dagger U and visits the wrappers in
 * circuit order. Fixed components only conjugate X. Each variable phase shifter or beam splitter
 * first multiplies X by E^dagger on the right, reads its derivative term, then multiplies by E on
 * the left. The gradient entries therefore come out in the same order as the parameter vector.
 */
#include "optimizer/fidelity.hpp"

#include <cmath>
#include <set>

#include "optimizer/optimizer_error.hpp"
#include "optimizer/two_mode.hpp"

namespace Circuit {

namespace msg = optimizer_messages;
using cd = std::complex<double>;

namespace {

Eigen::Matrix2cd halfMatrix(cd a, cd b, cd c, cd d) {
  Eigen::Matrix2cd m;
  m << 0.5 * a, 0.5 * b, 0.5 * c, 0.5 * d;
  return m;
}

// The target with the columns of the empty modes zeroed.
ComplexMatrix maskEmptyColumns(ComplexMatrix target, std::vector<int> const& emptyModes) {
  for (int mode : emptyModes)
    if (mode >= 0 && mode < target.cols()) target.col(mode).setZero();
  return target;
}

// Duplicates count once and out-of-range modes not at all: n = 4 with {1, 1, 7} keeps 3 modes.
std::uint64_t keptModes(Eigen::Index n, std::vector<int> const& emptyModes) {
  std::set<int> empty;
  for (int mode : emptyModes)
    if (mode >= 0 && mode < n) empty.insert(mode);
  return static_cast<std::uint64_t>(n) - empty.size();
}

}  // namespace

// Each entry is the theta-derivative of the matching entry of `beamSplitterCore`, e.g.
// cos(theta/2) becomes -sin(theta/2)/2.
Eigen::Matrix2cd beamSplitterDerivative(BeamSplitter_Rx const&, double theta) {
  double const c = std::cos(theta / 2), s = std::sin(theta / 2);
  return halfMatrix(-s, cd(0, c), cd(0, c), -s);
}

Eigen::Matrix2cd beamSplitterDerivative(BeamSplitter_Ry const&, double theta) {
  double const c = std::cos(theta / 2), s = std::sin(theta / 2);
  return halfMatrix(-s, -c, c, -s);
}

Eigen::Matrix2cd beamSplitterDerivative(BeamSplitter_H const&, double theta) {
  double const c = std::cos(theta / 2), s = std::sin(theta / 2);
  return halfMatrix(-s, c, c, s);
}

// The base receives the masked target, so its size checks and stored adjoint both use T'.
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
  // Only the block both matrices share is summed; for a unitary target with no empty modes and u
  // equal to it, t = N and the fitness is 0, and a global phase on u leaves |t| unchanged.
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
  // This is conj(t): the derivative of |t|^2 is 2 Re(conj(t) dt), and each variable step scales it
  // by -1/N^2.
  kappa_ = std::conj(x_.trace());
  // index_ is a member so that the visited `process` overloads find their wrapper through
  // `current()`.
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
  // An empty unitary leaves X unchanged.
  if (k == 0) return;
  if (k == 1) {
    x_.col(p) *= wrapper.adjoint(0, 0);
    x_.row(p) *= wrapper.unitary(0, 0);
  } else if (k == 2) {
    mixColumns(x_, p, wrapper.adjoint);
    mixRows(x_, p, wrapper.unitary);
  } else {
    // .eval() forms the product before assigning, since the same block is read and written in one
    // statement.
    x_.middleCols(p, k) = (x_.middleCols(p, k) * wrapper.adjoint).eval();
    x_.middleRows(p, k) = (wrapper.unitary * x_.middleRows(p, k)).eval();
  }
}

void CircuitOptimizationFidelity::process(PhaseShifter const&) {
  ComponentWrapper const& wrapper = current();
  auto const p = static_cast<Eigen::Index>(wrapper.component->startingMode);
  cd const e = std::polar(1.0, wrapper.value);
  // The column step must precede reading dt and the row step must follow it; dE is i e at (p, p)
  // alone, so tr(dE X) reduces to one entry.
  x_.col(p) *= std::conj(e);
  cd const dt = cd(0, 1) * e * x_(p, p);
  gradient_.push_back(-2.0 / static_cast<double>(n_ * n_) * std::real(kappa_ * dt));
  x_.row(p) *= e;
}

void CircuitOptimizationFidelity::processBeamSplitter(Eigen::Matrix2cd const& core,
                                                     Eigen::Matrix2cd const& derivative) {
  ComponentWrapper const& wrapper = current();
  auto const p = static_cast<Eigen::Index>(wrapper.component->startingMode);
  // The variable's fixed phases enter E and dE alike.
  Eigen::Matrix2cd const e = wrapper.withPhases(core), de = wrapper.withPhases(derivative);
  mixColumns(x_, p, e.adjoint());
  cd dt = 0.0;
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b) dt += de(a, b) * x_(p + b, p + a);
  gradient_.push_back(-2.0 / static_cast<double>(n_ * n_) * std::real(kappa_ * dt));
  mixRows(x_, p, e);
}

void CircuitOptimizationFidelity::process(BeamSplitter_Rx const& b) {
  double const theta = current().value;
  processBeamSplitter(beamSplitterCore(VariableKind::Rx, theta), beamSplitterDerivative(b, theta));
}

void CircuitOptimizationFidelity::process(BeamSplitter_Ry const& b) {
  double const theta = current().value;
  processBeamSplitter(beamSplitterCore(VariableKind::Ry, theta), beamSplitterDerivative(b, theta));
}

void CircuitOptimizationFidelity::process(BeamSplitter_H const& b) {
  double const theta = current().value;
  processBeamSplitter(beamSplitterCore(VariableKind::H, theta), beamSplitterDerivative(b, theta));
}

void CircuitOptimizationFidelity::process(Unitary const&) { throw_incompatible(msg::kVariableUnitary); }
void CircuitOptimizationFidelity::process(Permutation const&) { throw_incompatible(msg::kVariablePermutation); }
void CircuitOptimizationFidelity::process(Barrier const&) { throw_incompatible(msg::kVariableBarrier); }
void CircuitOptimizationFidelity::process(CompositeCircuit const&) { throw_incompatible(msg::kComposite); }

}  // namespace Circuit
