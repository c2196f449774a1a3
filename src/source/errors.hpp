#pragma once

// Every failure of the photon source model, with its text, in one place.
namespace source_errors {

/// std::invalid_argument "emission_probability must be in (0;1]"
[[noreturn]] void throw_emission_probability();
/// std::invalid_argument "multiphoton_component must be in [0,1]"
[[noreturn]] void throw_multiphoton_component();
/// std::invalid_argument "emission_probability * g2 higher than 0.5 can not be computed"
[[noreturn]] void throw_g2_product();
/// std::invalid_argument "indistinguishability must be in [0,1]"
[[noreturn]] void throw_indistinguishability();
/// std::invalid_argument "losses must be in [0,1)"
[[noreturn]] void throw_losses();
/// std::invalid_argument: a probability threshold that is NaN.
[[noreturn]] void throw_nan_threshold();
/// std::overflow_error: a fresh noise tag would wrap past 255 and alias an earlier one.
[[noreturn]] void throw_tags_exhausted();
/// std::runtime_error: every state of one source position is at or below `prob_threshold`.
[[noreturn]] void throw_empty_position(double prob_threshold);

}  // namespace source_errors
