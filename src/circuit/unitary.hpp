#pragma once

#include <memory>
#include <string>

#include "circuit/component.hpp"

namespace Circuit {

/// A fixed matrix, checked for unitarity (columns orthonormal within
/// `config.unitary_check_precision`) at every construction and copy.
/// With use_polarization the matrix is 2k x 2k for k modes.
class Unitary : public ACircuit {
public:
  /// std::invalid_argument for an empty or non-unitary matrix, or an odd
  /// polarization matrix.
  Unitary(ComplexMatrix const& u, std::string name, bool use_polarization);
  /// Runs every check again, at the precision in force now.
  Unitary(Unitary const& other);

  std::shared_ptr<ACircuit> clone() const override;
  /// A copy of the stored matrix.
  ComplexMatrix unitary() const override;
  /// "Unitary(ComplexMatrix(<matrix>), "<name>", true|false)".
  std::string describe() const override;
  void accept(ICircuitVisitor& visitor) const override { visitor.process(*this); }

  /// The name.
  std::string getName() const { return name_; }
  /// The use-polarization flag.
  bool supportsPolarization() const { return usePolarization_; }

private:
  ComplexMatrix matrix_;
  bool usePolarization_;
  std::string name_;
};

}  // namespace Circuit
