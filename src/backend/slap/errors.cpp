/*
 * Defines the throwing helpers of the SLAP backend, one per failure, each fixing the exception
 * type and the message so that every caller reports that failure the same way.
 */
#include "backend/slap/errors.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stdexcept>
#include <string>

namespace Backend::slap_errors {

void throw_not_unitary() { throw std::runtime_error("Matrix is not unitary"); }

void throw_configured_not_unitary(const std::optional<std::vector<int>>& pattern) {
  // With a pattern, its counts are joined by commas, so {1, 0, 2} reads "detection (1, 0, 2)";
  // with none, the message names the default unitary instead.
  throw std::invalid_argument(
      pattern ? fmt::format("cfg_map matrices must be unitary: the one for detection ({}) is not",
                            fmt::join(*pattern, ", "))
              : std::string("cfg_map matrices must be unitary: the default unitary is not"));
}

void throw_no_main_unitary() {
  throw std::runtime_error("The main unitary must be set before setting feed-forward");
}

void throw_too_big() { throw std::runtime_error("Matrix is too big for the given circuit"); }

void throw_not_square() { throw std::runtime_error("Feed-forward matrices must be square"); }

void throw_modes_out_of_circuit() { throw std::runtime_error("Feed-forward modes must lie within the circuit"); }

void throw_configured_before_measured() {
  throw std::runtime_error("Configured modes must follow the measured modes");
}

void throw_measured_range() {
  throw std::invalid_argument("The last configured mode must be greater or equal to the first measured mode");
}

void throw_measure_size() { throw std::invalid_argument("All measures must have a size of the number of modes"); }

// std::length_error marks a requested size too large to allocate rather than a bad argument.
void throw_too_many_photons() { throw std::length_error("cannot create std::vector larger than max_size()"); }

void throw_negative_samples() { throw std::invalid_argument("The number of samples must be non-negative"); }

}  // namespace Backend::slap_errors
