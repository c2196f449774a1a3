#pragma once

#include "states/annotated_fock_state.hpp"
#include "states/fock_state.hpp"
#include "states/noisy_fock_state.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <variant>

/// A basic state of any kind, alternatives in order of richness: perfect, noisy, annotated.
using AnyFockState = std::variant<FockState, NoisyFockState, AnnotatedFockState>;

/// Hash of AnyFockState keys: the held state's own hash plus the alternative index.
struct AnyFockStateHash {
  std::size_t operator()(const AnyFockState& s) const noexcept {
    return std::visit([](const auto& held) -> std::size_t { return held.hash(); }, s) + s.index();
  }
};

namespace AnyFSUtils {

/// Parses a basic-state text into the kind it describes: noisy when it has a noise tag, else
/// annotated when it has an annotation, else perfect.
AnyFockState parse(const char* text);
inline AnyFockState parse(const std::string& text) { return parse(text.c_str()); }

/// Mode count of the held state.
inline int m(const AnyFockState& s) noexcept {
  return std::visit([](const auto& held) { return held.m(); }, s);
}
/// Photon count of the held state.
inline int n(const AnyFockState& s) noexcept {
  return std::visit([](const auto& held) { return held.n(); }, s);
}

/// Merge of two states, the poorer one promoted to the richer kind; `a` stays the receiver.
struct MergeVisitor {
  AnyFockState operator()(const FockState& a, const FockState& b) const;
  AnyFockState operator()(const FockState& a, const NoisyFockState& b) const;
  AnyFockState operator()(const FockState& a, const AnnotatedFockState& b) const;
  AnyFockState operator()(const NoisyFockState& a, const FockState& b) const;
  AnyFockState operator()(const NoisyFockState& a, const NoisyFockState& b) const;
  AnyFockState operator()(const NoisyFockState& a, const AnnotatedFockState& b) const;
  AnyFockState operator()(const AnnotatedFockState& a, const FockState& b) const;
  AnyFockState operator()(const AnnotatedFockState& a, const NoisyFockState& b) const;
  AnyFockState operator()(const AnnotatedFockState& a, const AnnotatedFockState& b) const;
};

/// Tensor product of two states, the poorer one promoted to the richer kind; `a`'s modes first.
struct TensorProductVisitor {
  AnyFockState operator()(const FockState& a, const FockState& b) const;
  AnyFockState operator()(const FockState& a, const NoisyFockState& b) const;
  AnyFockState operator()(const FockState& a, const AnnotatedFockState& b) const;
  AnyFockState operator()(const NoisyFockState& a, const FockState& b) const;
  AnyFockState operator()(const NoisyFockState& a, const NoisyFockState& b) const;
  AnyFockState operator()(const NoisyFockState& a, const AnnotatedFockState& b) const;
  AnyFockState operator()(const AnnotatedFockState& a, const FockState& b) const;
  AnyFockState operator()(const AnnotatedFockState& a, const NoisyFockState& b) const;
  AnyFockState operator()(const AnnotatedFockState& a, const AnnotatedFockState& b) const;
};

}  // namespace AnyFSUtils

/// Photons of both states in the same modes, of the richer kind of the two.
AnyFockState merge(const AnyFockState& a, const AnyFockState& b);
/// Tensor product (`b`'s modes follow `a`'s), of the richer kind of the two.
AnyFockState operator*(const AnyFockState& a, const AnyFockState& b);
/// Writes the held state's text form.
std::ostream& operator<<(std::ostream& os, const AnyFockState& state);

/// Text form through fmt: the held state's, "{:h}" hiding tags or annotations.
template <>
struct fmt::formatter<AnyFockState> {
  bool hide = false;

  constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    auto options_end = it;
    while (options_end != ctx.end() && *options_end != '}') ++options_end;
    if (options_end - it > 1 || (options_end != it && *it != 'h'))
      throw format_error("invalid format for FockState " + std::string(it, ctx.end()));
    hide = it != options_end;
    return options_end;
  }

  template <typename FormatContext>
  auto format(const AnyFockState& s, FormatContext& ctx) const -> decltype(ctx.out()) {
    return std::visit(
        [&](const auto& held) {
          // The perfect kind has no "h": fmt itself reports it, checked at run time.
          return hide ? fmt::format_to(ctx.out(), fmt::runtime("{:h}"), held) : fmt::format_to(ctx.out(), "{}", held);
        },
        s);
  }
};
