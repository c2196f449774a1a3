/*
 * Turns a circuit into wrappers that the optimiser can evaluate without rebuilding components.
 * Each wrapper visits its component. One whose parameters are all set caches its unitary and
 * adjoint and is marked fixed. A phase shifter or beam splitter with a free angle becomes a
 * variable of its kind, and `setVariableParameterValues` later writes its `value` in wrapper
 * order. `computeUnitary` applies every wrapper in that order to an identity matrix.
 */
#include "optimizer/optimization_problem.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "circuit/barrier.hpp"
#include "circuit/permutation.hpp"
#include "circuit/phase_shifter.hpp"
#include "circuit/unitary.hpp"
#include "optimizer/optimizer_error.hpp"
#include "optimizer/two_mode.hpp"

namespace Circuit {

namespace msg = optimizer_messages;
using cd = std::complex<double>;

// The undifferentiated 2x2 matrix of each convention; the fixed phases are applied afterwards by
// `withPhases`.
Eigen::Matrix2cd beamSplitterCore(VariableKind kind, double theta) {
  double const c = std::cos(theta / 2), s = std::sin(theta / 2);
  Eigen::Matrix2cd core;
  switch (kind) {
    case VariableKind::Rx: core << c, cd(0, s), cd(0, s), c; break;
    case VariableKind::Ry: core << c, -s, s, c; break;
    case VariableKind::H: core << c, s, s, -c; break;
    default: throw std::logic_error("not a beam-splitter kind");
  }
  return core;
}

Eigen::Matrix2cd ComponentWrapper::withPhases(Eigen::Matrix2cd const& m) const {
  Eigen::Matrix2cd out;
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b) out(a, b) = phases[2 + a] * phases[b] * m(a, b);
  return out;
}

ComponentWrapper::ComponentWrapper(PositionedComponent const& positioned) : component(&positioned) {
  positioned.component->accept(*this);
}

void ComponentWrapper::processFixedUnitary(ACircuit const& c) {
  fixed = true;
  unitary = c.unitary();
  adjoint = unitary.adjoint();
}

void ComponentWrapper::processBeamSplitter(ABeamSplitter const& b) {
  // With the angle set, the component is taken whole through its unitary and its phases are not
  // read here.
  if (b.theta()->hasValue()) {
    processFixedUnitary(b);
    return;
  }
  // A free phase would be a variable no wrapper stands for: the gradient
  // would silently miss it and the parameter vector would not line up.
  static constexpr ABeamSplitter::PhaseLocation kOrder[] = {
      ABeamSplitter::TopLeft, ABeamSplitter::BottomLeft, ABeamSplitter::TopRight, ABeamSplitter::BottomRight};
  for (std::size_t i = 0; i < 4; ++i) {
    auto const& phi = b.phi(kOrder[i]);
    if (!phi->hasValue()) throw_incompatible(msg::kFreePhases);
    phases[i] = std::polar(1.0, phi->value());
  }
  std::string const convention = b.convention();
  // Any convention other than "Rx" or "Ry" is treated as H.
  kind = convention == "Rx" ? VariableKind::Rx : convention == "Ry" ? VariableKind::Ry : VariableKind::H;
}

void ComponentWrapper::process(PhaseShifter const& p) {
  if (p.parameters.at(0)->hasValue())
    processFixedUnitary(p);
  else
    kind = VariableKind::PhaseShifter;
}

void ComponentWrapper::process(CompositeCircuit const&) { throw_incompatible(msg::kComposite); }
void ComponentWrapper::process(Unitary const& u) { processFixedUnitary(u); }
void ComponentWrapper::process(Permutation const& p) { processFixedUnitary(p); }
void ComponentWrapper::process(Barrier const& b) { processFixedUnitary(b); }

ACircuitOptimizationProblem::ACircuitOptimizationProblem(ComplexMatrix const& target,
                                                         std::shared_ptr<CompositeCircuit> circuit)
    : m_(static_cast<std::uint32_t>(target.rows())),
      variableCount_(circuit->variableCount()),
      target_(target),
      targetAdjoint_(target.adjoint()),
      circuit_(std::move(circuit)) {
  // The target must be m x m for the circuit's m modes; rows are checked first, then squareness.
  if (target_.rows() != static_cast<Eigen::Index>(circuit_->m)) throw_incompatible(msg::kSizeMismatch);
  if (target_.cols() != target_.rows()) throw_incompatible(msg::kNotSquare);
  wrappers_.reserve(circuit_->componentCount());
  // One wrapper per component in circuit order, which fixes the order of the parameter vector.
  for (auto const& positioned : circuit_->components()) wrappers_.emplace_back(positioned);
  // One free parameter driving several components would give the parameter
  // vector fewer entries than there are variable components.
  for (auto const& variable : circuit_->variableManager().variables())
    if (variable.size() > 1) throw_incompatible(msg::kSharedParameter);
}

ACircuitOptimizationProblem::ACircuitOptimizationProblem(ACircuitOptimizationProblem const& other)
    : m_(other.m_),
      variableCount_(other.variableCount_),
      target_(other.target_),
      targetAdjoint_(other.targetAdjoint_),
      wrappers_(other.wrappers_),
      circuit_(std::make_shared<CompositeCircuit>(*other.circuit_)) {
  // The copy's wrappers read their components from the copy's own circuit, so
  // a copy never depends on the source staying alive or unchanged.
  auto it = circuit_->components().begin();
  // Relies on the copied circuit listing its components in the same order as the source.
  for (auto& wrapper : wrappers_) wrapper.component = &*it++;
}

void ACircuitOptimizationProblem::setVariableParameterValues(std::vector<double> const& values) {
  std::size_t next = 0;
  for (auto& wrapper : wrappers_)
    if (!wrapper.fixed) wrapper.value = values.at(next++);
}

ComplexMatrix ACircuitOptimizationProblem::computeUnitary() const {
  auto const m = static_cast<Eigen::Index>(m_);
  ComplexMatrix u = ComplexMatrix::Identity(m, m);
  // Each step left-multiplies the rows of its modes, so the result is U_last ... U_first.
  for (auto const& w : wrappers_) {
    auto const p = static_cast<Eigen::Index>(w.component->startingMode);
    if (!w.fixed) {
      if (w.kind == VariableKind::PhaseShifter)
        u.row(p) *= std::polar(1.0, w.value);
      else
        mixRows(u, p, w.withPhases(beamSplitterCore(w.kind, w.value)));
      continue;
    }
    Eigen::Index const k = w.unitary.rows();
    // A 0x0 unitary matches no branch and is skipped.
    if (k == 1)
      u.row(p) *= w.unitary(0, 0);
    else if (k == 2)
      mixRows(u, p, w.unitary);
    else if (k > 2)
      u.middleRows(p, k) = (w.unitary * u.middleRows(p, k)).eval();
  }
  return u;
}

std::shared_ptr<CompositeCircuit> ACircuitOptimizationProblem::generateCircuit(
    std::vector<double> const& values) const {
  // The values go into the problem's own circuit and the returned pointer shares it, so a later
  // call changes a circuit already handed out.
  circuit_->setAllVariableValues(values);
  return circuit_;
}

}  // namespace Circuit
