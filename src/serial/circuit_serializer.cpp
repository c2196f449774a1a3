/*
 * Turns a composite circuit into a Circuit message: its name and mode count, then one entry per
 * child with starting mode and width. Each entry's payload is filled by a ComponentSerializer
 * visitor, which calls back here for nested circuits. toStream builds the tree on an arena and
 * writes it out; toFile hands toStream to writeFile.
 */
#include "serial/circuit_serializer.hpp"

#include <cstdint>

#include <google/protobuf/arena.h>

#include "serial/component_serializer.hpp"
#include "serial/serial_io.hpp"

namespace Serial {

std::unique_ptr<orbion::schema::Circuit> CircuitSerializer::serialize(
    Circuit::CompositeCircuit const& circuit) {
  auto message = std::make_unique<orbion::schema::Circuit>();
  serialize(circuit, *message);
  return message;
}

void CircuitSerializer::serialize(Circuit::CompositeCircuit const& circuit, orbion::schema::Circuit& message) {
  message.set_name(circuit.name());
  // The narrowing casts to int32 are unchecked.
  message.set_n_mode(static_cast<std::int32_t>(circuit.m));
  // Reserve sizes the repeated field once, avoiding regrowth as entries are added.
  message.mutable_components()->Reserve(static_cast<int>(circuit.componentCount()));
  for (auto const& [startingMode, component] : circuit.components()) {
    orbion::schema::Component* entry = message.add_components();
    entry->set_starting_mode(static_cast<std::int32_t>(startingMode));
    entry->set_n_mode(static_cast<std::int32_t>(component->m));
    ComponentSerializer visitor(*entry);
    component->accept(visitor);
  }
}

void CircuitSerializer::toStream(Circuit::CompositeCircuit const& circuit, std::ostream& out) {
  // One arena for the whole tree: thousands of small messages cost one
  // allocation run and one release instead of a new and a delete each.
  google::protobuf::Arena arena;
  // The arena owns the message and every sub-message made with mutable_*, all released when the
  // arena leaves scope after the write.
  auto* message = google::protobuf::Arena::CreateMessage<orbion::schema::Circuit>(&arena);
  serialize(circuit, *message);
  writeMessage(*message, out);
}

void CircuitSerializer::toFile(Circuit::CompositeCircuit const& circuit,
                               std::filesystem::path const& path) {
  // writeFile opens the path and calls the lambda with the stream.
  writeFile(path, [&circuit](std::ostream& out) { toStream(circuit, out); });
}

}  // namespace Serial
