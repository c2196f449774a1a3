#include "serial/circuit_deserializer.hpp"

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "circuit/barrier.hpp"
#include "circuit/beam_splitter.hpp"
#include "circuit/permutation.hpp"
#include "circuit/phase_shifter.hpp"
#include "circuit/unitary.hpp"
#include "serial/matrix_serialization.hpp"
#include "serial/parameter_serializer.hpp"
#include "serial/serial_io.hpp"

namespace Serial {

namespace {

namespace schema = orbion::schema;

// Mode counts and positions are unsigned in the circuit model, int32 on the wire.
unsigned int modeCount(std::int32_t value) {
  if (value < 0)
    throw std::runtime_error(fmt::format("Invalid mode count in serialized circuit: {}", value));
  return static_cast<unsigned int>(value);
}

std::shared_ptr<Circuit::ACircuit> readBeamSplitter(schema::BeamSplitter const& message) {
  if (!message.has_theta()) throw std::runtime_error("BS needs theta parameter");
  // Parameters first: their errors come before the convention's.
  auto theta = ParameterSerializer::deserialize(message.theta());
  auto phi_tl = ParameterSerializer::deserialize(message.phi_tl());
  auto phi_bl = ParameterSerializer::deserialize(message.phi_bl());
  auto phi_tr = ParameterSerializer::deserialize(message.phi_tr());
  auto phi_br = ParameterSerializer::deserialize(message.phi_br());
  switch (message.convention()) {
    case schema::BeamSplitter::Rx:
      return std::make_shared<Circuit::BeamSplitter_Rx>(theta, phi_tl, phi_bl, phi_tr, phi_br);
    case schema::BeamSplitter::Ry:
      return std::make_shared<Circuit::BeamSplitter_Ry>(theta, phi_tl, phi_bl, phi_tr, phi_br);
    case schema::BeamSplitter::H:
      return std::make_shared<Circuit::BeamSplitter_H>(theta, phi_tl, phi_bl, phi_tr, phi_br);
    default:
      throw std::runtime_error("Unknown beam splitter convention");
  }
}

std::shared_ptr<Circuit::ACircuit> readComponent(schema::Component const& message) {
  switch (message.type_case()) {
    case schema::Component::kCircuit:
      return CircuitDeserializer::deserialize(message.circuit());
    case schema::Component::kPhaseShifter:
      return std::make_shared<Circuit::PhaseShifter>(
          ParameterSerializer::deserialize(message.phase_shifter().phi()));
    case schema::Component::kBeamSplitter:
      return readBeamSplitter(message.beam_splitter());
    case schema::Component::kPermutation: {
      auto const& values = message.permutation().permutations();
      return std::make_shared<Circuit::Permutation>(std::vector<int>(values.begin(), values.end()));
    }
    case schema::Component::kUnitary: {
      auto const& unitary = message.unitary();
      return std::make_shared<Circuit::Unitary>(MatrixSerialization::deserialize(unitary.mat()),
                                                unitary.name(), unitary.use_polarization());
    }
    case schema::Component::kBarrier:
      return std::make_shared<Circuit::Barrier>(modeCount(message.n_mode()),
                                                message.barrier().visible());
    default:
      throw std::runtime_error("Component type not supported by serialization");
  }
}

}  // namespace

std::shared_ptr<Circuit::CompositeCircuit> CircuitDeserializer::deserialize(
    schema::Circuit const& message) {
  auto circuit = std::make_shared<Circuit::CompositeCircuit>(modeCount(message.n_mode()),
                                                             message.name());
  for (auto const& entry : message.components()) {
    auto component = readComponent(entry);
    if (entry.starting_mode() < 0)
      throw std::runtime_error(
          fmt::format("Invalid starting mode in serialized circuit: {}", entry.starting_mode()));
    circuit->add(static_cast<unsigned int>(entry.starting_mode()), std::move(component));
  }
  return circuit;
}

std::shared_ptr<Circuit::CompositeCircuit> CircuitDeserializer::deserialize(std::istream& in) {
  schema::Circuit message;
  parseMessage(message, in);
  return deserialize(message);
}

std::shared_ptr<Circuit::CompositeCircuit> CircuitDeserializer::deserialize(
    std::filesystem::path const& path) {
  std::ifstream file = openForReading(path);
  return deserialize(file);
}

}  // namespace Serial
