/*
 * A visitor that writes one circuit component into a Component message it borrows. Each process
 * overload handles one component kind, and writeBeamSplitter takes the beam-splitter convention as
 * an argument. The message is held by reference, so it must outlive the serializer.
 */
#pragma once

#include "circuit/visitor.hpp"
#include "serial/circuit.pb.h"

namespace Circuit {
// A forward declaration is enough here because the helper takes the type only by reference.
class ABeamSplitter;
}  // namespace Circuit

namespace Serial {

/// Fills the `type` branch of one `Component` message from the visited component.
class ComponentSerializer : public Circuit::ICircuitVisitor {
public:
  explicit ComponentSerializer(orbion::schema::Component& component) : component_(component) {}

  void process(Circuit::BeamSplitter_Rx const& component) override;
  void process(Circuit::BeamSplitter_Ry const& component) override;
  void process(Circuit::BeamSplitter_H const& component) override;
  void process(Circuit::PhaseShifter const& component) override;
  void process(Circuit::CompositeCircuit const& component) override;
  void process(Circuit::Unitary const& component) override;
  void process(Circuit::Permutation const& component) override;
  void process(Circuit::Barrier const& component) override;

private:
  void writeBeamSplitter(Circuit::ABeamSplitter const& component,
                         orbion::schema::BeamSplitter::Convention convention);

  // This is not owned, and each visit writes into this same message.
  orbion::schema::Component& component_;
};

}  // namespace Serial
