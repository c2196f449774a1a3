#pragma once

#include "states/any_fock_state.hpp"

#include <fmt/format.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>

/// Pure state: a superposition of basic states of any kind with complex amplitudes, over `m`
/// modes (0 while not set). Components whose squared modulus is below the null threshold 1e-12
/// count as null; they stay until `normalize()` removes them.
class StateVector {
 public:
  using amplitude_t = std::complex<double>;
  using map_t = std::unordered_map<AnyFockState, amplitude_t, AnyFockStateHash>;
  using const_iterator = map_t::const_iterator;

  /// No component, 0 modes.
  StateVector() = default;
  /// One component: `state` with amplitude 1.
  explicit StateVector(AnyFockState state);

  /// Number of components.
  std::size_t size() const noexcept { return components_.size(); }
  /// True when there is no component.
  bool empty() const noexcept { return components_.empty(); }
  /// Number of modes; 0 while not set.
  int modeCount() const noexcept { return m_; }
  /// True from `normalize()` until the next change.
  bool isNormalized() const noexcept { return normalized_; }

  /// Iteration over (state, amplitude) in map order, without normalising.
  const_iterator begin_unnormalized() const noexcept { return components_.cbegin(); }
  const_iterator end() const noexcept { return components_.cend(); }
  /// Normalises, then iterates over (state, amplitude) in map order.
  const_iterator begin_normalized();

  /// True when `state` is a component.
  bool hasComponent(const AnyFockState& state) const { return components_.find(state) != components_.end(); }
  /// Amplitude of `state`; std::out_of_range "unordered_map::at" when missing.
  const amplitude_t& at(const AnyFockState& state) const;
  /// Modifiable amplitude of `state` (clears the normalised flag); throws like the constant form.
  amplitude_t& at(const AnyFockState& state);
  /// Modifiable amplitude of `state`, inserted as 0 when missing (clears the normalised flag).
  amplitude_t& operator[](const AnyFockState& state);
  /// State of the i-th component in map order.
  const AnyFockState& componentAt(std::size_t i) const;
  /// Distinct photon counts of the components.
  std::unordered_set<int> n() const;

  /// Hash of the mode count and of the set of non-null states, blind to order and amplitudes, so
  /// that vectors equal up to a positive factor hash equal.
  std::uint64_t hash() const noexcept;
  /// Both normalised: same states with exactly equal amplitudes. Otherwise the non-null components
  /// agree once each vector is scaled to norm 1 (equality up to a positive real factor).
  bool operator==(const StateVector& other) const;
  bool operator!=(const StateVector& other) const { return !(*this == other); }

  /// Divides the amplitudes by the 2-norm sqrt(sum |a|^2), drops null components and sets the
  /// flag; a vector without non-zero amplitude is only warned about on the User channel.
  void normalize();
  /// Drops the components with |a|^2 below the null threshold.
  void _eraseNullAmplitudeComponents();

  /// Sum in place: non-null components of `other` are added to this vector's amplitudes.
  StateVector& operator+=(const StateVector& other);
  StateVector& operator-=(const StateVector& other);
  StateVector& operator+=(const AnyFockState& state) { return add_state(state, amplitude_t(1.0, 0.0)); }
  StateVector& operator-=(const AnyFockState& state) { return add_state(state, amplitude_t(-1.0, 0.0)); }
  /// Tensor product in place: sum over pairs of (x ⊗ y, a·b); an empty receiver becomes `other`.
  StateVector& operator*=(const StateVector& other);
  StateVector& operator*=(const AnyFockState& state) { return *this *= StateVector(state); }

  /// The vector tensored with itself `k` times (k >= 1), by repeated squaring.
  StateVector pow(std::uint32_t k) const;
  /// Sum over pairs of (merge(x, y), a·b): the photons of both vectors put together.
  StateVector merge(const StateVector& other) const;

 private:
  // Sum with the one-component vector (state, amplitude), without building it.
  StateVector& add_state(const AnyFockState& state, amplitude_t amplitude);
  // Every amplitude multiplied by `c`; nothing changes, the flag included, when `c` is exactly 1.
  void scale(amplitude_t c);

  friend StateVector operator-(const StateVector& v);
  friend StateVector operator-(const AnyFockState& s);
  friend StateVector operator-(const AnyFockState& s, const StateVector& v);
  friend StateVector operator*(const StateVector& v, amplitude_t c);
  friend StateVector operator*(amplitude_t c, const StateVector& v);
  friend StateVector operator*(const AnyFockState& s, amplitude_t c);
  friend StateVector operator*(amplitude_t c, const AnyFockState& s);
  friend StateVector merge(const StateVector& a, const StateVector& b, double threshold);

  map_t components_;
  std::int32_t m_ = 0;
  bool normalized_ = false;
  double threshold_ = 1e-12;
};

/// Sums and differences of vectors and basic states.
StateVector operator+(const StateVector& v, const StateVector& other);
StateVector operator-(const StateVector& v, const StateVector& other);
StateVector operator+(const StateVector& v, const AnyFockState& s);
StateVector operator+(const AnyFockState& s, const StateVector& v);
StateVector operator-(const StateVector& v, const AnyFockState& s);
StateVector operator-(const AnyFockState& s, const StateVector& v);
StateVector operator+(const AnyFockState& s, const AnyFockState& t);
StateVector operator-(const AnyFockState& s, const AnyFockState& t);
/// Negations.
StateVector operator-(const StateVector& v);
StateVector operator-(const AnyFockState& s);
/// Scalings by a complex factor.
StateVector operator*(const StateVector& v, StateVector::amplitude_t c);
StateVector operator*(StateVector::amplitude_t c, const StateVector& v);
StateVector operator*(const AnyFockState& s, StateVector::amplitude_t c);
StateVector operator*(StateVector::amplitude_t c, const AnyFockState& s);
/// Tensor products, the left operand's modes first.
StateVector operator*(const StateVector& v, const StateVector& other);
StateVector operator*(const StateVector& v, const AnyFockState& s);
StateVector operator*(const AnyFockState& s, const StateVector& v);
/// Merge of the pairs whose amplitude product has modulus |a·b| >= `threshold`; no mode check,
/// result with 0 modes and not normalised.
StateVector merge(const StateVector& a, const StateVector& b, double threshold);

/// Bytes that a state vector takes for each component of a noisy state of `photons` photons beside
/// its bucket: the node (the state, its amplitude and the links) in a block of the allocator, and
/// the state's tags and a long state's code in blocks of their own.
double noisy_component_bytes(int photons);

/// Hash functor of maps keyed by StateVector.
template <>
struct std::hash<StateVector> {
  std::size_t operator()(const StateVector& v) const noexcept { return v.hash(); }
};

/// Text form through fmt (no format spec): amplitudes normalised and rounded to 3 decimals,
/// e.g. "0.707*|1,0>-0.707*|0,1>", "(0.707+0.707I)*|1,0>", "-1I*|1,0>"; "|>" when all are null.
template <>
struct fmt::formatter<StateVector> {
  constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) { return ctx.begin(); }

  template <typename FormatContext>
  auto format(const StateVector& v, FormatContext& ctx) const -> decltype(ctx.out()) {
    // Components with |a| below the threshold 1e-12 are not written.
    constexpr double shown = 1e-24;
    double norm = 0;
    for (auto it = v.begin_unnormalized(); it != v.end(); ++it)
      if (std::norm(it->second) >= shown) norm += std::norm(it->second);
    norm = std::sqrt(norm);
    auto out = ctx.out();
    if (norm == 0) return fmt::format_to(out, "|>");
    bool first = true;
    for (auto it = v.begin_unnormalized(); it != v.end(); ++it) {
      if (std::norm(it->second) < shown) continue;
      const double g = std::round(it->second.real() / norm * 1000) / 1000;
      const double h = std::round(it->second.imag() / norm * 1000) / 1000;
      // A leading minus sign serves as the separator.
      if (!first && !((g < 0 && h == 0) || (g == 0 && h < 0))) *out++ = '+';
      first = false;
      if (g != 0 && h != 0)
        out = fmt::format_to(out, "({}{:+}I)*", g, h);
      else if (g != 0)
        out = g == 1 ? out : fmt::format_to(out, "{}*", g);
      else if (h == 0)
        out = fmt::format_to(out, "({}{:+}I)*", g, h);
      else
        out = h == 1 ? fmt::format_to(out, "I*") : fmt::format_to(out, "{}I*", h);
      out = fmt::format_to(out, "{}", it->first);
    }
    return out;
  }
};
