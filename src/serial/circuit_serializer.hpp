#pragma once

#include <filesystem>
#include <memory>
#include <ostream>

#include "circuit/composite_circuit.hpp"
#include "serial/circuit.pb.h"

namespace Serial {

/// Writes composite circuits as `Circuit` messages (nested circuits stay nested).
struct CircuitSerializer {
  /// The message of the whole circuit tree.
  static std::unique_ptr<orbion::schema::Circuit> serialize(Circuit::CompositeCircuit const& circuit);
  /// The same, written into an existing (empty) message and its arena, if any.
  static void serialize(Circuit::CompositeCircuit const& circuit, orbion::schema::Circuit& message);
  /// Appends the encoding to the stream; a failed write shows in the stream's state.
  /// The message tree lives on an arena for the call.
  static void toStream(Circuit::CompositeCircuit const& circuit, std::ostream& out);
  /// Writes the encoding as the whole file; std::runtime_error "Could not
  /// serialize circuit to file: <path>" when opening, writing or closing fails.
  static void toFile(Circuit::CompositeCircuit const& circuit, std::filesystem::path const& path);
};

}  // namespace Serial
