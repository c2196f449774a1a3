#pragma once

#include "states/fock_state.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

/// Ordered list of perfect states: drawn samples, separated inputs, output spaces.
using BSSamples = std::vector<FockState>;

/// Most states that the text form of a BSSamples shows before the size note.
inline constexpr std::size_t bs_samples_shown = 11;

/// Appends "[ s0, s1, ... ]" to `out`: at most 11 states, then ", ... (size=N)" for longer lists.
void write_bs_samples(fmt::memory_buffer& out, const BSSamples& samples);

/// Throws fmt's format error "invalid format for BSSamples " + `rest`.
[[noreturn]] void throw_bs_samples_format_error(std::string_view rest);

/// Text form through fmt; a format spec may hold only decimal digits (a width, which is ignored).
template <>
struct fmt::formatter<BSSamples> {
  constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') {
      if (*it < '0' || *it > '9') throw_bs_samples_format_error(std::string_view(ctx.begin(), ctx.end() - ctx.begin()));
      ++it;
    }
    return it;
  }

  template <typename FormatContext>
  auto format(const BSSamples& samples, FormatContext& ctx) const -> decltype(ctx.out()) {
    fmt::memory_buffer buf;
    write_bs_samples(buf, samples);
    return std::copy(buf.begin(), buf.end(), ctx.out());
  }
};
