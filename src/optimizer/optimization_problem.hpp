#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "circuit/beam_splitter.hpp"
#include "circuit/composite_circuit.hpp"
#include "circuit/matrix.hpp"
#include "circuit/visitor.hpp"

namespace Circuit {

/// What a variable component's value drives.
enum class VariableKind : std::uint8_t { None, PhaseShifter, Rx, Ry, H };

/// The core matrix of a beam-splitter kind at theta (c = cos(theta/2), s = sin(theta/2)):
/// Rx [[c, i s], [i s, c]], Ry [[c, -s], [s, c]], H [[c, s], [s, -c]].
Eigen::Matrix2cd beamSplitterCore(VariableKind kind, double theta);

/// What the optimiser knows of one component of the template: fixed (its
/// unitary precomputed) or variable (driven by one real number).
class ComponentWrapper : public ICircuitVisitor {
public:
  /// Classifies `component` by visiting it.
  explicit ComponentWrapper(PositionedComponent const& component);

  void process(BeamSplitter_Rx const& component) override { processBeamSplitter(component); }
  void process(BeamSplitter_Ry const& component) override { processBeamSplitter(component); }
  void process(BeamSplitter_H const& component) override { processBeamSplitter(component); }
  /// Variable when phi is free.
  void process(PhaseShifter const& component) override;
  /// Refused: templates are flat.
  void process(CompositeCircuit const& component) override;
  void process(Unitary const& component) override;
  void process(Permutation const& component) override;
  void process(Barrier const& component) override;

  /// Marks the component fixed and stores its unitary and adjoint.
  void processFixedUnitary(ACircuit const& component);
  /// Variable when theta is free (its phases must then hold values), else fixed.
  void processBeamSplitter(ABeamSplitter const& component);

  /// The positioned component this wrapper stands for (not owned).
  PositionedComponent const* component;
  /// Whether the unitary is constant.
  bool fixed = false;
  /// Fixed components: the k x k unitary U_k.
  ComplexMatrix unitary;
  /// Fixed components: U_k^dagger.
  ComplexMatrix adjoint;
  /// Variable components: the current value of the variable.
  double value = 0.0;
  /// Variable components: what the value drives.
  VariableKind kind = VariableKind::None;
  /// Variable beam splitters: e^{i phi} of the fixed phases tl, bl, tr, br.
  std::array<std::complex<double>, 4> phases{1.0, 1.0, 1.0, 1.0};

  /// Variable beam splitters: diag(e^{i phi_tr}, e^{i phi_br}) . m . diag(e^{i phi_tl}, e^{i phi_bl}).
  Eigen::Matrix2cd withPhases(Eigen::Matrix2cd const& m) const;
};

/// A target unitary and a template circuit whose free parameters are fitted
/// to it. Every free parameter must be the theta of one beam splitter or the
/// phi of one phase shifter, so that parameter vectors map one to one onto
/// the variable components in circuit order.
class ACircuitOptimizationProblem {
public:
  /// Checks sizes and classifies every component of `circuit` (kept shared).
  ACircuitOptimizationProblem(ComplexMatrix const& target, std::shared_ptr<CompositeCircuit> circuit);
  /// Deep copy: the copy owns a clone of the circuit and its wrappers point into it.
  ACircuitOptimizationProblem(ACircuitOptimizationProblem const& other);
  ACircuitOptimizationProblem& operator=(ACircuitOptimizationProblem const&) = delete;
  virtual ~ACircuitOptimizationProblem() = default;

  /// A deep copy of the concrete problem.
  virtual std::unique_ptr<ACircuitOptimizationProblem> clone() const = 0;
  /// The fitness of a circuit whose unitary is U (0 is a perfect fit).
  virtual double computeFitness(ComplexMatrix const& u) const = 0;
  /// The gradient of the fitness at the values last given by setVariableParameterValues.
  virtual std::vector<double> computeGradient(ComplexMatrix const& u) = 0;

  /// Length of every parameter vector.
  std::uint32_t getVariableCount() const { return variableCount_; }
  /// Gives entry i to the i-th variable wrapper; std::out_of_range when too short.
  void setVariableParameterValues(std::vector<double> const& values);
  /// Writes `values` into the problem's own circuit and returns that circuit.
  std::shared_ptr<CompositeCircuit> generateCircuit(std::vector<double> const& values) const;
  /// The circuit's unitary at the values last given by setVariableParameterValues,
  /// from the wrappers alone: the stored matrices of fixed components and the
  /// matrices the variable ones take at their values.
  ComplexMatrix computeUnitary() const;

  /// Number of modes.
  std::uint32_t modeCount() const { return m_; }
  /// The problem's circuit (shared, not copied).
  std::shared_ptr<CompositeCircuit> const& circuit() const { return circuit_; }
  /// One wrapper per component, in circuit order.
  std::vector<ComponentWrapper> const& wrappers() const { return wrappers_; }

protected:
  std::uint32_t m_;
  std::uint32_t variableCount_;
  ComplexMatrix target_;
  ComplexMatrix targetAdjoint_;
  std::vector<ComponentWrapper> wrappers_;
  std::shared_ptr<CompositeCircuit> circuit_;
};

}  // namespace Circuit
