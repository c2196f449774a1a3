/*
 * Writes a list of perfect states as fmt text, showing at most bs_samples_shown of them, and
 * raises fmt's format error for a bad format spec.
 */
#include "states/bs_samples.hpp"

#include <algorithm>
#include <iterator>
#include <string>

void write_bs_samples(fmt::memory_buffer& out, const BSSamples& samples) {
  auto it = std::back_inserter(out);
  fmt::format_to(it, "[ ");
  const std::size_t shown = std::min(samples.size(), bs_samples_shown);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) fmt::format_to(it, ", ");
    fmt::format_to(it, "{}", samples[i]);
  }
  // For 15 states, 11 are shown, then ", ... (size=15)" before the closing bracket.
  if (samples.size() > bs_samples_shown) fmt::format_to(it, ", ... (size={})", samples.size());
  fmt::format_to(it, " ]");
}

void throw_bs_samples_format_error(std::string_view rest) {
  throw fmt::format_error("invalid format for BSSamples " + std::string(rest));
}
