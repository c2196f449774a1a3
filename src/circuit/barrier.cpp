/*
 * Implements a barrier as the identity on its m modes; the visibility flag affects only the text
 * form and is carried over by the copy constructor and clone().
 */
#include "circuit/barrier.hpp"

#include <sstream>

namespace Circuit {

Barrier::Barrier(unsigned int m, bool visible) : ACircuit(m), visible_(visible) {}

Barrier::Barrier(Barrier const& other) : Barrier(other.m, other.visible_) {}

std::shared_ptr<ACircuit> Barrier::clone() const { return std::make_shared<Barrier>(*this); }

ComplexMatrix Barrier::unitary() const { return ComplexMatrix::Identity(m, m); }

std::string Barrier::describe() const {
  std::ostringstream out;
  out << "Barrier(" << m << ", " << (visible_ ? 1 : 0) << ")";
  return out.str();
}

}  // namespace Circuit
