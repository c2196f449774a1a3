#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "circuit/beam_splitter.hpp"
#include "circuit/composite_circuit.hpp"
#include "circuit/matrix.hpp"
#include "circuit/visitor.hpp"
#include "optimizer/optimization_problem.hpp"

namespace Circuit {

/// d/dtheta of the Rx core: (1/2) [[-s, i c], [i c, -s]], c = cos(theta/2), s = sin(theta/2).
Eigen::Matrix2cd beamSplitterDerivative(BeamSplitter_Rx const&, double theta);
/// d/dtheta of the Ry core: (1/2) [[-s, -c], [c, -s]].
Eigen::Matrix2cd beamSplitterDerivative(BeamSplitter_Ry const&, double theta);
/// d/dtheta of the H core: (1/2) [[-s, c], [c, s]].
Eigen::Matrix2cd beamSplitterDerivative(BeamSplitter_H const&, double theta);

/// Distance of a circuit to the target on the kept (non-empty) input modes,
/// blind to one global phase:
///   fitness(U) = 1 - |t|^2 / N^2,  t = tr(T'^dagger U) = sum_jk conj(T'_jk) U_jk,
/// T' being the target with the columns of empty modes zeroed and N the number
/// of kept modes. The gradient is analytic, from one sweep over the circuit.
class CircuitOptimizationFidelity : public ACircuitOptimizationProblem, public ICircuitVisitor {
public:
  /// Works on a flattened copy of `circuit`; entries of `emptyModes` outside
  /// [0, n) are ignored. Refuses a problem in which every mode is empty.
  CircuitOptimizationFidelity(ComplexMatrix const& target, std::shared_ptr<CompositeCircuit> const& circuit,
                              std::vector<int> const& emptyModes);
  CircuitOptimizationFidelity(CircuitOptimizationFidelity const& other) = default;

  std::unique_ptr<ACircuitOptimizationProblem> clone() const override;
  /// 1 - |t|^2 / N^2, without forming a product or allocating.
  double computeFitness(ComplexMatrix const& u) const override;
  /// With X_j = B_j (T'^dagger U) B_j^dagger, B_j the product of the components
  /// before j, each entry is -(2/N^2) Re(conj(t) tr(E_j' X_j E_j^dagger)).
  std::vector<double> computeGradient(ComplexMatrix const& u) override;

  void process(Barrier const& component) override;
  void process(BeamSplitter_Rx const& component) override;
  void process(BeamSplitter_Ry const& component) override;
  void process(BeamSplitter_H const& component) override;
  void process(PhaseShifter const& component) override;
  void process(Unitary const& component) override;
  void process(Permutation const& component) override;
  void process(CompositeCircuit const& component) override;

  /// Number of kept modes.
  std::uint64_t keptModeCount() const { return n_; }

private:
  /// X <- U_k X U_k^dagger on the modes of the current (fixed) component.
  void processFixedUnitary();
  /// Visits a variable beam splitter of core E and derivative dE, with the
  /// wrapper's fixed phases applied to both.
  void processBeamSplitter(Eigen::Matrix2cd const& core, Eigen::Matrix2cd const& derivative);
  /// The wrapper at the sweep's position.
  ComponentWrapper const& current() const { return wrappers_.at(index_); }

  std::uint64_t index_ = 0;
  std::vector<double> gradient_;
  std::complex<double> kappa_{0.0, 0.0};
  ComplexMatrix x_;
  std::uint64_t n_ = 0;
};

}  // namespace Circuit
