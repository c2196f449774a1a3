#pragma once

#include <optional>
#include <vector>

// Every failure of the SLAP backend, its configurators and its sampler, with its text, in one place.
namespace Backend::slap_errors {

/// std::runtime_error "Matrix is not unitary"
[[noreturn]] void throw_not_unitary();
/// std::invalid_argument: a matrix of a ConfiguratorMap (the default one when `pattern` is empty) is not unitary.
[[noreturn]] void throw_configured_not_unitary(const std::optional<std::vector<int>>& pattern);
/// std::runtime_error "The main unitary must be set before setting feed-forward"
[[noreturn]] void throw_no_main_unitary();
/// std::runtime_error "Matrix is too big for the given circuit"
[[noreturn]] void throw_too_big();
/// std::runtime_error "Feed-forward matrices must be square"
[[noreturn]] void throw_not_square();
/// std::runtime_error "Feed-forward modes must lie within the circuit"
[[noreturn]] void throw_modes_out_of_circuit();
/// std::runtime_error "Configured modes must follow the measured modes"
[[noreturn]] void throw_configured_before_measured();
/// std::invalid_argument "The last configured mode must be greater or equal to the first measured mode"
[[noreturn]] void throw_measured_range();
/// std::invalid_argument "All measures must have a size of the number of modes"
[[noreturn]] void throw_measure_size();
/// std::length_error "cannot create std::vector larger than max_size()": 2^n coefficients do not fit.
[[noreturn]] void throw_too_many_photons();
/// std::invalid_argument "The number of samples must be non-negative"
[[noreturn]] void throw_negative_samples();

}  // namespace Backend::slap_errors
