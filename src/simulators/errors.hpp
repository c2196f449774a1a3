#pragma once

#include <cstddef>
#include <string>

class StateVector;

/// The simulators' error messages, kept in one place. A state vector is shown as a message shows a
/// text that can be long (ShownText).
namespace simulators {

/// std::invalid_argument "Received empty state vector".
[[noreturn]] void throw_empty_state_vector();
/// std::invalid_argument "State length ({}) and detector count ({}) do not match".
[[noreturn]] void throw_detector_count(int state_length, std::size_t detector_count);
/// std::invalid_argument "Got an annotated fock state, which can't be simulated".
[[noreturn]] void throw_annotated_state();
/// std::invalid_argument "Cannot simulate an herald expecting more than 32 detected photons".
[[noreturn]] void throw_herald_too_large();
/// std::invalid_argument: a herald names a mode that the simulated states do not have.
[[noreturn]] void throw_herald_mode(int mode, int mode_count);
/// std::invalid_argument: a simulator was given no backend.
[[noreturn]] void throw_no_backend();
/// std::invalid_argument "Noisy sampling does not support superposed states, got {}" (the vector).
[[noreturn]] void throw_superposed_sampling_input(const StateVector& input);
/// std::invalid_argument "AnnotatedFockStates can't be simulated".
[[noreturn]] void throw_annotated_sampling_input();
/// std::invalid_argument: a sample or shot limit below zero.
[[noreturn]] void throw_negative_limit(const char* name, int value);
/// std::runtime_error "Unable to sample from empty distribution": no input is left to draw.
[[noreturn]] void throw_nothing_to_draw();
/// std::runtime_error: the input entries left to draw from carry no probability.
[[noreturn]] void throw_null_input_weights(double sum);
/// std::invalid_argument: an input distribution holds a negative, infinite or NaN probability.
[[noreturn]] void throw_bad_input_probability(double probability, const StateVector& input);
/// std::invalid_argument: rel_precision is NaN or infinite.
[[noreturn]] void throw_bad_rel_precision(double rel_precision);
/// std::invalid_argument: an output cache was handed probabilities that do not match its output states.
[[noreturn]] void throw_cache_size(std::size_t probabilities, std::size_t states);

}  // namespace simulators
