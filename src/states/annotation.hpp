#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

/// Named complex values attached to a photon, ordered by name (bytes compared unsigned).
/// The tag "P" is the polarization: first angle in the real part, second in the imaginary part.
class Annotation : public std::map<std::string, std::complex<float>, std::less<>> {
 public:
  using map_type = std::map<std::string, std::complex<float>, std::less<>>;
  using map_type::map_type;

  /// Empty annotation.
  Annotation() = default;
  /// Annotation read from text such as "P:H,a:1+2j"; parse errors pass through.
  explicit Annotation(std::string_view text);

  /// Adds the name:value pairs of `text`; pairs inserted before a failure stay.
  void parse(std::string_view text);
  /// Text of one tag's value: a polarization letter for "P", else "re" or "(re,im)";
  /// std::out_of_range "map::at" when the tag is absent.
  std::string str_value(std::string_view tag) const;
  /// Text of the whole annotation: "name:value" pairs in name order joined by ",".
  std::string to_str() const;
  /// Value of `tag`, or `default_value` when absent.
  std::complex<float> get(std::string_view tag, std::complex<float> default_value) const;
  /// True when every shared name but "P" has equal values; `merged` gets this annotation
  /// plus the other's entries it lacks (the other's "P" excluded). `merged` may be *this.
  bool compatible_annotation(const Annotation& other, Annotation& merged) const;
  /// Boost's hash_range over the (name, value) entries in name order; 0 when empty.
  std::uint64_t hash() const noexcept;

  /// Same entries with equal values (NaN never equal, -0 equals 0).
  friend bool operator==(const Annotation& a, const Annotation& b) noexcept;
  friend bool operator!=(const Annotation& a, const Annotation& b) noexcept { return !(a == b); }
};

/// Value of a polarization letter (H, V, D, A, R, L), if it is one.
std::optional<std::complex<float>> polarization_value(char letter) noexcept;
/// Letter of a polarization value (both parts exactly equal), if it has one.
std::optional<char> polarization_letter(std::complex<float> value) noexcept;

/// Hash functor of maps keyed by Annotation.
template <>
struct std::hash<Annotation> {
  std::size_t operator()(const Annotation& a) const noexcept { return a.hash(); }
};
