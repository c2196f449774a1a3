#pragma once

#include <cstddef>

/// The simulators' error messages, kept in one place.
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
/// std::invalid_argument: an output cache was handed probabilities that do not match its output states.
[[noreturn]] void throw_cache_size(std::size_t probabilities, std::size_t states);

}  // namespace simulators
