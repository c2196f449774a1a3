/*
 * Each helper throws one standard exception type with a fixed message; only the empty-position
 * helper formats a value into its text.
 */
#include "source/errors.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace source_errors {

void throw_emission_probability() { throw std::invalid_argument("emission_probability must be in (0;1]"); }

void throw_multiphoton_component() { throw std::invalid_argument("multiphoton_component must be in [0,1]"); }

void throw_g2_product() {
  throw std::invalid_argument("emission_probability * g2 higher than 0.5 can not be computed");
}

void throw_indistinguishability() { throw std::invalid_argument("indistinguishability must be in [0,1]"); }

void throw_losses() { throw std::invalid_argument("losses must be in [0,1)"); }

void throw_nan_threshold() { throw std::invalid_argument("prob_threshold must be a number, got nan"); }

// Raises std::overflow_error, unlike the parameter checks above, which raise
// std::invalid_argument.
void throw_tags_exhausted() {
  throw std::overflow_error("Noise tags exhausted: a state can hold at most 255 distinguishable photons");
}

// The threshold is written with fmt's default formatting for a double, the shortest text that
// reads back as the same value.
void throw_empty_position(double prob_threshold) {
  throw std::runtime_error(
      fmt::format("prob_threshold ({}) removes every state that a single source position can emit", prob_threshold));
}

}  // namespace source_errors
