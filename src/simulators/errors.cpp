#include "simulators/errors.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace simulators {

void throw_empty_state_vector() { throw std::invalid_argument("Received empty state vector"); }

void throw_detector_count(int state_length, std::size_t detector_count) {
  throw std::invalid_argument(
      fmt::format("State length ({}) and detector count ({}) do not match", state_length, detector_count));
}

void throw_annotated_state() { throw std::invalid_argument("Got an annotated fock state, which can't be simulated"); }

void throw_herald_too_large() {
  throw std::invalid_argument("Cannot simulate an herald expecting more than 32 detected photons");
}

void throw_herald_mode(int mode, int mode_count) {
  throw std::invalid_argument(
      fmt::format("Herald on mode {} is outside the {} modes of the simulated states", mode, mode_count));
}

void throw_no_backend() { throw std::invalid_argument("A simulator needs a backend, got none"); }

void throw_cache_size(std::size_t probabilities, std::size_t states) {
  throw std::invalid_argument(
      fmt::format("Output cache: {} probabilities given for {} output states", probabilities, states));
}

}  // namespace simulators
