#pragma once

#include <memory>
#include <string>

#include "circuit/component.hpp"

namespace Circuit {

/// One-mode phase shifter: U = [exp(i phi)].
class PhaseShifter : public ACircuit {
public:
  /// Shares `phi` with the caller.
  explicit PhaseShifter(std::shared_ptr<Symb::Parameter> phi);
  /// A fixed phase.
  explicit PhaseShifter(double phi);
  /// Owns a copy of the source's phase (an anonymous one is renamed).
  PhaseShifter(PhaseShifter const& other);

  std::shared_ptr<ACircuit> clone() const override;
  ComplexMatrix unitary() const override;
  /// "PhaseShifter(<phi>)".
  std::string describe() const override;
  void accept(ICircuitVisitor& visitor) const override { visitor.process(*this); }
};

}  // namespace Circuit
