#pragma once

#include <memory>
#include <string>
#include <vector>

#include "circuit/unitary.hpp"

namespace Circuit {

/// The permutation matrix P with P(i, perm[i]) = 1, a unitary named "PERM".
class Permutation : public Unitary {
public:
  /// std::invalid_argument unless `perm` holds 0 .. n-1 once each.
  explicit Permutation(std::vector<int> const& perm);
  /// Checks and rebuilds from the source's vector.
  Permutation(Permutation const& other);

  std::shared_ptr<ACircuit> clone() const override;
  /// "PERM({p0, p1, ...})".
  std::string describe() const override;
  void accept(ICircuitVisitor& visitor) const override { visitor.process(*this); }

  /// The permutation vector.
  std::vector<int> const& getPermutationVector() const { return perm_; }

  /// Throws "permutationVector is empty" / "permutationVector is not a permutation".
  static void _checkPermutationVector(std::vector<int> const& perm);
  /// The checked vector's matrix P.
  static ComplexMatrix _getAssociatedUnitaryMatrix(std::vector<int> const& perm);

private:
  std::vector<int> perm_;
};

}  // namespace Circuit
