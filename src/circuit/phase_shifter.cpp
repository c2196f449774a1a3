/*
 * Holds the single phase parameter of a one-mode element whose matrix is exp(i phi).
 */
#include "circuit/phase_shifter.hpp"

#include <complex>
#include <sstream>
#include <utility>

namespace Circuit {

PhaseShifter::PhaseShifter(std::shared_ptr<Symb::Parameter> phi) : ACircuit(1) {
  addParameter(std::move(phi));
}

PhaseShifter::PhaseShifter(double phi) : ACircuit(1) {
  addParameter(std::make_shared<Symb::Parameter>(phi));
}

PhaseShifter::PhaseShifter(PhaseShifter const& other) : ACircuit(1) {
  // A new Parameter object, so the copy does not share the source's; an anonymous phase becomes a
  // separate variable.
  addParameter(std::make_shared<Symb::Parameter>(*other.parameters.at(0)));
}

std::shared_ptr<ACircuit> PhaseShifter::clone() const {
  return std::make_shared<PhaseShifter>(*this);
}

ComplexMatrix PhaseShifter::unitary() const {
  ComplexMatrix u(1, 1);
  // value() throws std::runtime_error while the phase is free; phi = pi gives -1.
  u(0, 0) = std::exp(std::complex<double>(0, parameters[0]->value()));
  return u;
}

std::string PhaseShifter::describe() const {
  std::ostringstream out;
  out << "PhaseShifter(" << *parameters[0] << ")";
  return out.str();
}

}  // namespace Circuit
