/*
 * Stores a validated matrix whose mode count comes from its rows, halved under polarization;
 * copies rerun every check.
 */
#include "circuit/unitary.hpp"

#include <sstream>
#include <stdexcept>
#include <utility>

#include "runtime/config.hpp"

namespace Circuit {

namespace {
unsigned int modeCount(ComplexMatrix const& u, bool use_polarization) {
  auto const rows = static_cast<unsigned int>(u.rows());
  // A 4 x 4 polarization matrix gives 2 modes; an odd row count such as 5 rounds down to 2 here
  // and is refused in the constructor body.
  return use_polarization ? rows / 2 : rows;
}
}  // namespace

Unitary::Unitary(ComplexMatrix const& u, std::string name, bool use_polarization)
    : ACircuit(modeCount(u, use_polarization)),
      matrix_(u),
      usePolarization_(use_polarization),
      name_(std::move(name)) {
  // Eigen's test looks at columns only, so a tall matrix with orthonormal
  // columns passes; the composite product refuses it later.
  if (matrix_.size() == 0 || !matrix_.isUnitary(config.unitary_check_precision))
    throw std::invalid_argument("Matrix must be unitary and not null");
  // This runs after the base is built from rows / 2, so the parity test must live here rather than
  // in modeCount.
  if (usePolarization_ && matrix_.rows() % 2 != 0)
    throw std::invalid_argument("Polarization matrix should have an even number of rows/col");
}

Unitary::Unitary(Unitary const& other)
    : Unitary(other.matrix_, other.name_, other.usePolarization_) {}

std::shared_ptr<ACircuit> Unitary::clone() const { return std::make_shared<Unitary>(*this); }

ComplexMatrix Unitary::unitary() const { return matrix_; }

std::string Unitary::describe() const {
  std::ostringstream out;
  // Eigen streams the matrix row by row on separate lines, so the description spans several lines
  // when there is more than one row.
  out << "Unitary(ComplexMatrix(" << matrix_ << "), \"" << name_ << "\", "
      << (usePolarization_ ? "true" : "false") << ")";
  return out.str();
}

}  // namespace Circuit
