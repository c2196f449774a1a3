/*
 * Builds the checked permutation matrix before the Unitary base is constructed, and keeps the
 * vector for describe and for copies. A copy rebuilds and rechecks the matrix from that vector.
 */
#include "circuit/permutation.hpp"

#include <sstream>
#include <stdexcept>

namespace Circuit {

Permutation::Permutation(std::vector<int> const& perm)
    : Unitary(_getAssociatedUnitaryMatrix(perm), "PERM", false), perm_(perm) {}

Permutation::Permutation(Permutation const& other) : Permutation(other.perm_) {}

void Permutation::_checkPermutationVector(std::vector<int> const& perm) {
  if (perm.empty()) throw std::invalid_argument("permutationVector is empty");
  std::vector<bool> seen(perm.size(), false);
  for (int value : perm) {
    // The range test comes first, so seen is only indexed in bounds; a repeated value such as the
    // second 0 in {0, 0} also fails.
    if (value < 0 || static_cast<std::size_t>(value) >= perm.size() || seen[value])
      throw std::invalid_argument("permutationVector is not a permutation");
    seen[value] = true;
  }
}

ComplexMatrix Permutation::_getAssociatedUnitaryMatrix(std::vector<int> const& perm) {
  _checkPermutationVector(perm);
  auto const n = static_cast<Eigen::Index>(perm.size());
  ComplexMatrix p = ComplexMatrix::Zero(n, n);
  // For {1, 0, 2}, row 0 gets its 1 in column 1, row 1 in column 0 and row 2 in column 2.
  for (Eigen::Index i = 0; i < n; ++i) p(i, perm[i]) = 1.0;
  return p;
}

std::shared_ptr<ACircuit> Permutation::clone() const {
  return std::make_shared<Permutation>(*this);
}

std::string Permutation::describe() const {
  std::ostringstream out;
  out << "PERM({";
  for (std::size_t i = 0; i < perm_.size(); ++i) out << (i ? ", " : "") << perm_[i];
  out << "})";
  return out.str();
}

}  // namespace Circuit
