#pragma once

#include "states/annotated_fock_state.hpp"
#include "states/fock_state.hpp"
#include "states/noisy_fock_state.hpp"

#include <fmt/format.h>

#include <algorithm>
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

namespace details {

/// Richness of a kind: its alternative index in AnyFockState.
template <typename S>
inline constexpr std::size_t richness = std::is_same_v<S, FockState> ? 0 : std::is_same_v<S, NoisyFockState> ? 1 : 2;

/// `s` as the kind R: `s` itself when it is one already, else a promoted copy.
template <typename R, typename S>
decltype(auto) as_kind(const S& s) {
  if constexpr (std::is_same_v<R, S>)
    return (s);
  else
    return R(s);
}

/// The richer of two kinds.
template <typename A, typename B>
using richer_t = std::variant_alternative_t<std::max(richness<A>, richness<B>), AnyFockState>;

}  // namespace details

/// Merge of two states, the poorer one promoted to the richer kind; `a` stays the receiver.
struct MergeVisitor {
  template <typename A, typename B>
  AnyFockState operator()(const A& a, const B& b) const {
    using R = details::richer_t<A, B>;
    return details::as_kind<R>(a).merge(details::as_kind<R>(b));
  }
};

/// Tensor product of two states, the poorer one promoted to the richer kind; `a`'s modes first.
struct TensorProductVisitor {
  template <typename A, typename B>
  AnyFockState operator()(const A& a, const B& b) const {
    using R = details::richer_t<A, B>;
    return details::as_kind<R>(a) * details::as_kind<R>(b);
  }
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

  constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) { return parse_hide_spec(ctx, hide); }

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
