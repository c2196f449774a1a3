// Serialized detectors: read, then ask the model for a few photon counts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_util.hpp"
#include "serial/detector_deserializer.hpp"

// For photon counts 0, 1, 2 and 5, the detection law must have n+1 entries and sum to 1 within
// 1e-9. A non-finite total is let through.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::refusals_allowed([&] {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    const auto detector = Serial::DetectorDeserializer::deserialize(in);
    for (int n : {0, 1, 2, 5}) {
      const auto& p = detector->detect(n);
      if (p.size() != static_cast<std::size_t>(n) + 1) fuzz::fail("detection law of the wrong length");
      double total = 0;
      for (double q : p) total += q;
      if (std::isfinite(total) && std::abs(total - 1) > 1e-9) fuzz::fail("detection law does not sum to 1");
      // sample and clone are called only to catch crashes or sanitizer reports.
      detector->sample(n);
    }
    detector->clone();
  });
  return 0;
}
