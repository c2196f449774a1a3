#pragma once

#include <memory>
#include <string>

#include "circuit/component.hpp"

namespace Circuit {

/// The identity on m modes; its visibility shows only in text and serial form.
class Barrier : public ACircuit {
public:
  Barrier(unsigned int m, bool visible);
  Barrier(Barrier const& other);

  std::shared_ptr<ACircuit> clone() const override;
  /// The m x m identity.
  ComplexMatrix unitary() const override;
  /// "Barrier(<m>, 1|0)".
  std::string describe() const override;
  void accept(ICircuitVisitor& visitor) const override { visitor.process(*this); }

  /// The visibility flag.
  bool isVisible() const { return visible_; }

private:
  bool visible_;
};

}  // namespace Circuit
