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

void ComponentSerializer::writeBeamSplitter(ABeamSplitter const& component,
                                            BeamSplitter::Convention convention) {
  auto* message = new BeamSplitter();
  message->set_convention(convention);
  message->set_allocated_theta(ParameterSerializer::serialize(*component.theta()));
  message->set_allocated_phi_tl(
      ParameterSerializer::serialize(*component.phi(ABeamSplitter::TopLeft)));
  message->set_allocated_phi_bl(
      ParameterSerializer::serialize(*component.phi(ABeamSplitter::BottomLeft)));
  message->set_allocated_phi_tr(
      ParameterSerializer::serialize(*component.phi(ABeamSplitter::TopRight)));
  message->set_allocated_phi_br(
      ParameterSerializer::serialize(*component.phi(ABeamSplitter::BottomRight)));
  component_.set_allocated_beam_splitter(message);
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
  auto* message = new orbion::schema::PhaseShifter();
  message->set_allocated_phi(ParameterSerializer::serialize(*component.parameters.at(0)));
  component_.set_allocated_phase_shifter(message);
}

void ComponentSerializer::process(Circuit::CompositeCircuit const& component) {
  component_.set_allocated_circuit(CircuitSerializer::serialize(component).release());
}

void ComponentSerializer::process(Circuit::Unitary const& component) {
  auto* message = new orbion::schema::Unitary();
  message->set_allocated_mat(MatrixSerialization::serialize(component.unitary()).release());
  message->set_name(component.getName());
  message->set_use_polarization(component.supportsPolarization());
  component_.set_allocated_unitary(message);
}

void ComponentSerializer::process(Circuit::Permutation const& component) {
  auto* message = new orbion::schema::Permutation();
  auto const& perm = component.getPermutationVector();
  message->mutable_permutations()->Add(perm.begin(), perm.end());
  component_.set_allocated_permutation(message);
}

void ComponentSerializer::process(Circuit::Barrier const& component) {
  auto* message = new orbion::schema::Barrier();
  message->set_visible(component.isVisible());
  component_.set_allocated_barrier(message);
}

}  // namespace Serial
