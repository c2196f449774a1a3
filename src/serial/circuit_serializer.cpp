#include "serial/circuit_serializer.hpp"

#include <cstdint>

#include "serial/component_serializer.hpp"
#include "serial/serial_io.hpp"

namespace Serial {

std::unique_ptr<orbion::schema::Circuit> CircuitSerializer::serialize(
    Circuit::CompositeCircuit const& circuit) {
  auto message = std::make_unique<orbion::schema::Circuit>();
  message->set_name(circuit.name());
  message->set_n_mode(static_cast<std::int32_t>(circuit.m));
  for (auto const& [startingMode, component] : circuit.components()) {
    orbion::schema::Component* entry = message->add_components();
    entry->set_starting_mode(static_cast<std::int32_t>(startingMode));
    entry->set_n_mode(static_cast<std::int32_t>(component->m));
    ComponentSerializer visitor(*entry);
    component->accept(visitor);
  }
  return message;
}

void CircuitSerializer::toStream(Circuit::CompositeCircuit const& circuit, std::ostream& out) {
  writeMessage(*serialize(circuit), out);
}

void CircuitSerializer::toFile(Circuit::CompositeCircuit const& circuit,
                               std::filesystem::path const& path) {
  writeFile(path, [&circuit](std::ostream& out) { toStream(circuit, out); });
}

}  // namespace Serial
