#pragma once

#include <filesystem>
#include <istream>
#include <memory>

#include "circuit/composite_circuit.hpp"
#include "serial/circuit.pb.h"

namespace Serial {

/// Rebuilds composite circuits from `Circuit` messages. Every parameter is
/// new; anonymous ones draw new names. Errors are std::runtime_error unless a
/// component's constructor or the circuit's `add` refuses first.
struct CircuitDeserializer {
  /// The circuit of a parsed message.
  static std::shared_ptr<Circuit::CompositeCircuit> deserialize(orbion::schema::Circuit const& message);
  /// Parses the whole stream as one `Circuit` message.
  static std::shared_ptr<Circuit::CompositeCircuit> deserialize(std::istream& in);
  /// Reads the file at `path` as a stream.
  static std::shared_ptr<Circuit::CompositeCircuit> deserialize(std::filesystem::path const& path);
};

}  // namespace Serial
