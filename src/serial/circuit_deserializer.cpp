/*
 * Rebuilds a composite circuit from a parsed Circuit message. The mode count is checked to be
 * non-negative and its dense unitary is checked against available memory before the circuit is
 * made. Each component entry is then built by its oneof type case and added at its starting mode.
 * Nested circuits recurse through deserialize, and the stream and path overloads only parse, then
 * delegate to the message overload.
 */
#include "serial/circuit_deserializer.hpp"

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "runtime/memory.hpp"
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
  // The cast alone would wrap a negative value, turning -1 into 4294967295 modes, so it is refused
  // first.
  if (value < 0)
    throw std::runtime_error(fmt::format("Invalid mode count in serialized circuit: {}", value));
  return static_cast<unsigned int>(value);
}

// A circuit's unitary is a dense m x m complex matrix; a mode count whose matrix the machine could
// never hold is refused while it is read, not by an allocation failure when the matrix is built.
void checkModeCountFits(unsigned int m) {
  // The product is taken in 128 bits because m up to 2^32-1, squared and times 16 bytes, reaches
  // about 2^68, which 64 bits cannot hold.
  const auto bytes = static_cast<unsigned __int128>(m) * m * sizeof(std::complex<double>);
  const std::uint64_t available = memory_limit();
  if (bytes > available) {
    // For example, 100000 modes need 1e10 entries times 16 bytes, 1.6e11 bytes, shown as about 149
    // GiB.
    constexpr double gib = 1024.0 * 1024.0 * 1024.0;
    throw std::runtime_error(fmt::format(
        "Serialized circuit of {} modes is too large: its unitary needs {:.4g} GiB, more than the {:.4g} GiB of "
        "memory available",
        m, static_cast<double>(bytes) / gib, static_cast<double>(available) / gib));
  }
}

// A permutation of n modes is held as a dense n x n matrix: one wider than its circuit, which
// `add` would refuse anyway, is refused before that matrix is built.
std::shared_ptr<Circuit::ACircuit> readPermutation(schema::Component const& message, unsigned int circuit_modes) {
  auto const& values = message.permutation().permutations();
  // The starting mode is checked here as well as in deserialize, because the caller checks it only
  // after readComponent returns, and the sum below needs it non-negative.
  if (message.starting_mode() < 0)
    throw std::runtime_error(fmt::format("Invalid starting mode in serialized circuit: {}", message.starting_mode()));
  const auto size = static_cast<std::uint64_t>(values.size());
  // The sum is done in 64 bits, so an int32 start plus any repeated-field size cannot overflow.
  // Starting mode 3 with 4 values in a 6-mode circuit gives 7 > 6 and is refused.
  if (static_cast<std::uint64_t>(message.starting_mode()) + size > circuit_modes)
    throw std::out_of_range(fmt::format("Cannot add a {}-mode component on mode {}", size, message.starting_mode()));
  // The values are copied as given; whether they form a permutation is left to the Permutation
  // constructor.
  return std::make_shared<Circuit::Permutation>(std::vector<int>(values.begin(), values.end()));
}

std::shared_ptr<Circuit::ACircuit> readBeamSplitter(schema::BeamSplitter const& message) {
  // Only theta is checked for presence; the four phases are passed on as their accessors return
  // them, set or not.
  if (!message.has_theta()) throw std::runtime_error("BS needs theta parameter");
  // Parameters first: their errors come before the convention's.
  auto theta = ParameterSerializer::deserialize(message.theta());
  auto phi_tl = ParameterSerializer::deserialize(message.phi_tl());
  auto phi_bl = ParameterSerializer::deserialize(message.phi_bl());
  auto phi_tr = ParameterSerializer::deserialize(message.phi_tr());
  auto phi_br = ParameterSerializer::deserialize(message.phi_br());
  // Any convention other than these three, including an enum value this build does not know, falls
  // to the default and throws.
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

std::shared_ptr<Circuit::ACircuit> readComponent(schema::Component const& message, unsigned int circuit_modes) {
  switch (message.type_case()) {
    case schema::Component::kCircuit:
      // The nested circuit is checked against its own mode count; the enclosing circuit's width is
      // left to add.
      return CircuitDeserializer::deserialize(message.circuit());
    case schema::Component::kPhaseShifter:
      return std::make_shared<Circuit::PhaseShifter>(
          ParameterSerializer::deserialize(message.phase_shifter().phi()));
    case schema::Component::kBeamSplitter:
      return readBeamSplitter(message.beam_splitter());
    case schema::Component::kPermutation:
      return readPermutation(message, circuit_modes);
    case schema::Component::kUnitary: {
      auto const& unitary = message.unitary();
      return std::make_shared<Circuit::Unitary>(MatrixSerialization::deserialize(unitary.mat()),
                                                unitary.name(), unitary.use_polarization());
    }
    case schema::Component::kBarrier:
      // A barrier's width comes from the entry's n_mode, which goes through the same negativity
      // check as the circuit's.
      return std::make_shared<Circuit::Barrier>(modeCount(message.n_mode()),
                                                message.barrier().visible());
    default:
      // This also covers an entry whose oneof holds no type at all.
      throw std::runtime_error("Component type not supported by serialization");
  }
}

}  // namespace

std::shared_ptr<Circuit::CompositeCircuit> CircuitDeserializer::deserialize(
    schema::Circuit const& message) {
  const unsigned int m = modeCount(message.n_mode());
  // The check runs before CompositeCircuit is constructed, so an oversized count fails with a
  // message, not an allocation error.
  checkModeCountFits(m);
  auto circuit = std::make_shared<Circuit::CompositeCircuit>(m, message.name());
  for (auto const& entry : message.components()) {
    // The component is built before its starting mode is checked, so its own errors come first.
    auto component = readComponent(entry, m);
    if (entry.starting_mode() < 0)
      throw std::runtime_error(
          fmt::format("Invalid starting mode in serialized circuit: {}", entry.starting_mode()));
    // add can still refuse a component that does not fit at this mode.
    circuit->add(static_cast<unsigned int>(entry.starting_mode()), std::move(component));
  }
  return circuit;
}

std::shared_ptr<Circuit::CompositeCircuit> CircuitDeserializer::deserialize(std::istream& in) {
  schema::Circuit message;
  // The whole stream is read as one message before anything is built.
  parseMessage(message, in);
  return deserialize(message);
}

std::shared_ptr<Circuit::CompositeCircuit> CircuitDeserializer::deserialize(
    std::filesystem::path const& path) {
  // The opened file is passed as an istream to the stream overload.
  std::ifstream file = openForReading(path);
  return deserialize(file);
}

}  // namespace Serial
