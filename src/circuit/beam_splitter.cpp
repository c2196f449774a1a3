/*
 * Builds the 2x2 matrices of the three beam-splitter conventions. Each subclass supplies a core
 * matrix from cos and sin of theta/2, and the base class multiplies its entries by phases taken
 * from parameters 1 to 4. Parameters sit in a fixed order, theta then the four phases, and
 * theta(), phi() and unitary() index that order directly, so the constructors must add them in
 * that order.
 */
#include "circuit/beam_splitter.hpp"

#include <cmath>
#include <complex>
#include <sstream>
#include <utility>

namespace Circuit {

using cd = std::complex<double>;

ABeamSplitter::ABeamSplitter(std::shared_ptr<Symb::Parameter> theta,
                             std::shared_ptr<Symb::Parameter> phi_tl,
                             std::shared_ptr<Symb::Parameter> phi_bl,
                             std::shared_ptr<Symb::Parameter> phi_tr,
                             std::shared_ptr<Symb::Parameter> phi_br)
    : ACircuit(2) {
  addParameter(std::move(theta));
  addParameter(std::move(phi_tl));
  addParameter(std::move(phi_bl));
  addParameter(std::move(phi_tr));
  addParameter(std::move(phi_br));
}

ABeamSplitter::ABeamSplitter(double theta) : ACircuit(2) {
  addParameter(std::make_shared<Symb::Parameter>(theta));
  // The four phases are fixed zeros, so unitary() returns the bare core matrix.
  for (int i = 0; i < 4; ++i) addParameter(std::make_shared<Symb::Parameter>(0.0));
}

ABeamSplitter::ABeamSplitter(ABeamSplitter const& other) : ACircuit(2) {
  // In list order, so anonymous copies draw their new numbers theta first.
  for (auto const& parameter : other.parameters)
    addParameter(std::make_shared<Symb::Parameter>(*parameter));
}

std::shared_ptr<Symb::Parameter> ABeamSplitter::theta() const { return parameters.at(0); }

std::shared_ptr<Symb::Parameter> ABeamSplitter::phi(PhaseLocation location) const {
  // The enum values equal the list positions 1 to 4, so the cast indexes directly; at() throws
  // beyond the list.
  return parameters.at(static_cast<std::size_t>(location));
}

void ABeamSplitter::halfAngle(double& c, double& s) const {
  double const half = parameters[0]->value() * 0.5;
  ::sincos(half, &s, &c);
}

ComplexMatrix ABeamSplitter::unitary() const {
  double const tl = parameters[TopLeft]->value();
  double const bl = parameters[BottomLeft]->value();
  double const tr = parameters[TopRight]->value();
  double const br = parameters[BottomRight]->value();
  ComplexMatrix u = getCoreUnitary();
  // Entry (i, j) picks up the input phase of column j (tl or bl) and the output phase of row i (tr
  // or br); with tl = 0.1 and tr = 0.2, u(0,0) gains e^{0.3i}.
  u(0, 0) *= std::exp(cd(0, tl + tr));
  u(0, 1) *= std::exp(cd(0, bl + tr));
  u(1, 0) *= std::exp(cd(0, tl + br));
  u(1, 1) *= std::exp(cd(0, bl + br));
  return u;
}

std::string ABeamSplitter::describe() const {
  std::ostringstream out;
  out << "BeamSplitter_" << convention() << "(";
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (i) out << ",";
    out << *parameters[i];
  }
  out << ")";
  return out.str();
}

std::shared_ptr<ACircuit> BeamSplitter_Rx::clone() const {
  return std::make_shared<BeamSplitter_Rx>(*this);
}

ComplexMatrix BeamSplitter_Rx::getCoreUnitary() const {
  double c, s;
  halfAngle(c, s);
  ComplexMatrix core(2, 2);
  core << cd(c, 0), cd(0, s), cd(0, s), cd(c, 0);
  return core;
}

std::shared_ptr<ACircuit> BeamSplitter_Ry::clone() const {
  return std::make_shared<BeamSplitter_Ry>(*this);
}

ComplexMatrix BeamSplitter_Ry::getCoreUnitary() const {
  double c, s;
  halfAngle(c, s);
  ComplexMatrix core(2, 2);
  // At theta = pi, c is 0 and s is 1, giving [[0,-1],[1,0]]: a full swap with one sign flip.
  core << cd(c, 0), -cd(s, 0), cd(s, 0), cd(c, 0);
  return core;
}

std::shared_ptr<ACircuit> BeamSplitter_H::clone() const {
  return std::make_shared<BeamSplitter_H>(*this);
}

ComplexMatrix BeamSplitter_H::getCoreUnitary() const {
  double c, s;
  halfAngle(c, s);
  ComplexMatrix core(2, 2);
  core << cd(c, 0), cd(s, 0), cd(s, 0), -cd(c, 0);
  return core;
}

}  // namespace Circuit
