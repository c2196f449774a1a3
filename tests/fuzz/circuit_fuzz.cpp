// Serialized circuits: read, describe, write and read again, multiply out small ones.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_util.hpp"
#include "serial/circuit_deserializer.hpp"
#include "serial/circuit_serializer.hpp"

// Reads arbitrary bytes as a serialized circuit, writes it back out and reads it again. The copy
// must keep the same mode count and the same number of components.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::refusals_allowed([&] {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    const auto circuit = Serial::CircuitDeserializer::deserialize(in);
    if (circuit->describe().empty()) fuzz::fail("empty description");
    std::ostringstream out;
    Serial::CircuitSerializer::toStream(*circuit, out);
    std::istringstream again(out.str());
    const auto back = Serial::CircuitDeserializer::deserialize(again);
    if (back->m != circuit->m || back->components().size() != circuit->components().size())
      fuzz::fail("circuit does not read back");
    // The unitary is built only up to 16 modes, which keeps the matrix size bounded.
    if (circuit->m <= 16) circuit->unitary();  // free parameters refuse with runtime_error
  });
  return 0;
}
