/*
 * Fills one Component entry's oneof payload as a visitor: each process overload matches a concrete
 * component type. Beam splitters share writeBeamSplitter and differ only by convention tag. Nested
 * circuits recurse through CircuitSerializer into the entry's own circuit field. The starting mode
 * and width are set by the caller before accept.
 */
#include "serial/component_serializer.hpp"

#include "circuit/barrier.hpp"
#include "circuit/beam_splitter.hpp"
#include "circuit/composite_circuit.hpp"
#include "circuit/permutation.hpp"
#include "circuit/phase_shifter.hpp"
#include "circuit/unitary.hpp"
#include "serial/circuit_serializer.hpp"
#include "serial/matrix_serialization.hpp"
#include "serial/parameter_serializer.hpp"

namespace Serial {

using Circuit::ABeamSplitter;
using orbion::schema::BeamSplitter;

// Sub-messages are filled in place (mutable_*), so that a message living on
// an arena takes its whole tree from that arena.
void ComponentSerializer::writeBeamSplitter(ABeamSplitter const& component,
                                            BeamSplitter::Convention convention) {
  auto* message = component_.mutable_beam_splitter();
  message->set_convention(convention);
  auto const& p = component.parameters;
  // Index 0 holds theta; at throws std::out_of_range if the parameters list is shorter than an
  // index used here.
  ParameterSerializer::serialize(*p.at(0), *message->mutable_theta());
  ParameterSerializer::serialize(*p.at(ABeamSplitter::TopLeft), *message->mutable_phi_tl());
  ParameterSerializer::serialize(*p.at(ABeamSplitter::BottomLeft), *message->mutable_phi_bl());
  ParameterSerializer::serialize(*p.at(ABeamSplitter::TopRight), *message->mutable_phi_tr());
  ParameterSerializer::serialize(*p.at(ABeamSplitter::BottomRight), *message->mutable_phi_br());
}

void ComponentSerializer::process(Circuit::BeamSplitter_Rx const& component) {
  writeBeamSplitter(component, BeamSplitter::Rx);
}

void ComponentSerializer::process(Circuit::BeamSplitter_Ry const& component) {
  writeBeamSplitter(component, BeamSplitter::Ry);
}

void ComponentSerializer::process(Circuit::BeamSplitter_H const& component) {
  writeBeamSplitter(component, BeamSplitter::H);
}

void ComponentSerializer::process(Circuit::PhaseShifter const& component) {
  // A phase shifter's single parameter is its phase phi.
  ParameterSerializer::serialize(*component.parameters.at(0),
                                 *component_.mutable_phase_shifter()->mutable_phi());
}

void ComponentSerializer::process(Circuit::CompositeCircuit const& component) {
  // The nested message is filled in place, so it shares the parent's arena.
  CircuitSerializer::serialize(component, *component_.mutable_circuit());
}

void ComponentSerializer::process(Circuit::Unitary const& component) {
  // Unitary, permutation and barrier messages are made on the heap here and handed to component_
  // with set_allocated_*, which takes ownership.
  auto* message = new orbion::schema::Unitary();
  // release passes the serialized matrix's ownership to the unitary message.
  message->set_allocated_mat(MatrixSerialization::serialize(component.unitary()).release());
  message->set_name(component.getName());
  message->set_use_polarization(component.supportsPolarization());
  component_.set_allocated_unitary(message);
}

void ComponentSerializer::process(Circuit::Permutation const& component) {
  auto* message = new orbion::schema::Permutation();
  auto const& perm = component.getPermutationVector();
  // The permutation vector is copied entry by entry into the repeated field.
  message->mutable_permutations()->Add(perm.begin(), perm.end());
  component_.set_allocated_permutation(message);
}

void ComponentSerializer::process(Circuit::Barrier const& component) {
  auto* message = new orbion::schema::Barrier();
  message->set_visible(component.isVisible());
  component_.set_allocated_barrier(message);
}

}  // namespace Serial
