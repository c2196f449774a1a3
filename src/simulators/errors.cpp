/*
 * Holds one throwing helper per simulator error, so call sites stay short and the wording stays in
 * one place. Each helper formats its values with fmt, and a state vector goes through shown_text,
 * and then throws. Argument errors are std::invalid_argument, while failures while drawing from a
 * distribution are std::runtime_error. None of them returns.
 */
#include "simulators/errors.hpp"

#include "runtime/text.hpp"
#include "states/state_vector.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace simulators {

void throw_empty_state_vector() { throw std::invalid_argument("Received empty state vector"); }

// The int length and the std::size_t count are formatted as they are, so no conversion is needed
// between them.
void throw_detector_count(int state_length, std::size_t detector_count) {
  throw std::invalid_argument(
      fmt::format("State length ({}) and detector count ({}) do not match", state_length, detector_count));
}

void throw_annotated_state() { throw std::invalid_argument("Got an annotated fock state, which can't be simulated"); }

void throw_herald_too_large() {
  throw std::invalid_argument("Cannot simulate an herald expecting more than 32 detected photons");
}

// Both the mode and the mode count appear in the message, so the range can be read from it.
void throw_herald_mode(int mode, int mode_count) {
  throw std::invalid_argument(
      fmt::format("Herald on mode {} is outside the {} modes of the simulated states", mode, mode_count));
}

void throw_no_backend() { throw std::invalid_argument("A simulator needs a backend, got none"); }

void throw_superposed_sampling_input(const StateVector& input) {
  // The input is rendered with shown_text, as the header comment describes.
  throw std::invalid_argument(fmt::format("Noisy sampling does not support superposed states, got {}", shown_text(input)));
}

void throw_annotated_sampling_input() { throw std::invalid_argument("AnnotatedFockStates can't be simulated"); }

// The caller passes the parameter's name, which begins the message.
void throw_negative_limit(const char* name, int value) {
  throw std::invalid_argument(fmt::format("{} must be positive or zero, got {}", name, value));
}

// This is a runtime_error because the arguments were valid and the draw itself ran out of inputs.
void throw_nothing_to_draw() { throw std::runtime_error("Unable to sample from empty distribution"); }

// The sum is shown so that a zero can be told apart from a tiny or non-finite total.
void throw_null_input_weights(double sum) {
  throw std::runtime_error(
      fmt::format("Unable to sample from an input distribution whose probabilities sum to {}", sum));
}

// Both the offending probability and its state appear in the message.
void throw_bad_input_probability(double probability, const StateVector& input) {
  throw std::invalid_argument(fmt::format("svd probabilities must be finite and non-negative, got {} for {}",
                                          probability, shown_text(input)));
}

// Only the NaN or infinite value is reported here.
void throw_bad_rel_precision(double rel_precision) {
  throw std::invalid_argument(fmt::format("rel_precision must be a finite number, got {}", rel_precision));
}

// Both sizes are given so that the mismatch shows in the message.
void throw_cache_size(std::size_t probabilities, std::size_t states) {
  throw std::invalid_argument(
      fmt::format("Output cache: {} probabilities given for {} output states", probabilities, states));
}

}  // namespace simulators
