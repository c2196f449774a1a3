#pragma once

#include <memory>
#include <string>

#include "circuit/component.hpp"

namespace Circuit {

/// Two-mode beam splitter with angle theta and four phases:
///   U = diag(e^{i phi_tr}, e^{i phi_br}) . C(theta) . diag(e^{i phi_tl}, e^{i phi_bl}),
/// C being the convention's core matrix (c = cos(theta/2), s = sin(theta/2)).
class ABeamSplitter : public ACircuit {
public:
  /// Index of each phase in `parameters` (theta is element 0).
  enum PhaseLocation : int { TopLeft = 1, BottomLeft = 2, TopRight = 3, BottomRight = 4 };

  /// Shares the five parameters with the caller; the free ones become variables.
  ABeamSplitter(std::shared_ptr<Symb::Parameter> theta, std::shared_ptr<Symb::Parameter> phi_tl,
                std::shared_ptr<Symb::Parameter> phi_bl, std::shared_ptr<Symb::Parameter> phi_tr,
                std::shared_ptr<Symb::Parameter> phi_br);
  /// Fixed theta, all four phases fixed at 0.
  explicit ABeamSplitter(double theta);
  /// Five new parameters copied from the source's (anonymous ones renamed in order).
  ABeamSplitter(ABeamSplitter const& other);

  ComplexMatrix unitary() const override;
  /// "BeamSplitter_<convention>(theta,phi_tl,phi_bl,phi_tr,phi_br)".
  std::string describe() const override;

  /// "Rx", "Ry" or "H".
  virtual std::string convention() const = 0;
  /// The 2x2 core matrix at the current theta.
  virtual ComplexMatrix getCoreUnitary() const = 0;

  /// The shared theta parameter.
  std::shared_ptr<Symb::Parameter> theta() const;
  /// The shared phase at `location`; std::out_of_range beyond the list.
  std::shared_ptr<Symb::Parameter> phi(PhaseLocation location) const;

protected:
  /// c = cos(theta/2) and s = sin(theta/2) from one sine-cosine evaluation.
  void halfAngle(double& c, double& s) const;
};

/// Core [[c, i s], [i s, c]].
class BeamSplitter_Rx : public ABeamSplitter {
public:
  using ABeamSplitter::ABeamSplitter;
  BeamSplitter_Rx(BeamSplitter_Rx const& other) = default;
  std::shared_ptr<ACircuit> clone() const override;
  void accept(ICircuitVisitor& visitor) const override { visitor.process(*this); }
  std::string convention() const override { return "Rx"; }
  ComplexMatrix getCoreUnitary() const override;
};

/// Core [[c, -s], [s, c]].
class BeamSplitter_Ry : public ABeamSplitter {
public:
  using ABeamSplitter::ABeamSplitter;
  BeamSplitter_Ry(BeamSplitter_Ry const& other) = default;
  std::shared_ptr<ACircuit> clone() const override;
  void accept(ICircuitVisitor& visitor) const override { visitor.process(*this); }
  std::string convention() const override { return "Ry"; }
  ComplexMatrix getCoreUnitary() const override;
};

/// Core [[c, s], [s, -c]].
class BeamSplitter_H : public ABeamSplitter {
public:
  using ABeamSplitter::ABeamSplitter;
  BeamSplitter_H(BeamSplitter_H const& other) = default;
  std::shared_ptr<ACircuit> clone() const override;
  void accept(ICircuitVisitor& visitor) const override { visitor.process(*this); }
  std::string convention() const override { return "H"; }
  ComplexMatrix getCoreUnitary() const override;
};

}  // namespace Circuit
