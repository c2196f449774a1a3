#include "states/annotation.hpp"

#include "runtime/hash.hpp"
#include "runtime/regex.hpp"

#include <boost/bimap.hpp>
#include <boost/bimap/set_of.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <stdexcept>
#include <vector>

namespace {

// Values ordered by real part, then imaginary part, for the lookup by value.
struct ComplexLess {
  bool operator()(std::complex<float> a, std::complex<float> b) const noexcept {
    return a.real() < b.real() || (a.real() == b.real() && a.imag() < b.imag());
  }
};

using PolarizationTable = boost::bimap<boost::bimaps::set_of<char>, boost::bimaps::set_of<std::complex<float>, ComplexLess>>;

PolarizationTable make_polarization_letters() {
  const float pi = std::bit_cast<float>(0x40490FDBu);
  const float half_pi = std::bit_cast<float>(0x3FC90FDBu);
  const float three_half_pi = std::bit_cast<float>(0x4096CBE4u);
  PolarizationTable table;
  using row = PolarizationTable::value_type;
  table.insert(row('H', {0.f, 0.f}));
  table.insert(row('V', {pi, 0.f}));
  table.insert(row('D', {half_pi, 0.f}));
  table.insert(row('A', {half_pi, pi}));
  table.insert(row('R', {half_pi, three_half_pi}));
  table.insert(row('L', {half_pi, half_pi}));
  return table;
}

const PolarizationTable polarization_letters = make_polarization_letters();

// Pattern texts, assembled once at load from their pieces.
const std::string word_pattern = R"(\w+)";
const std::string number_pattern = R"([+-]?[+-]?(\d+([.]\d*)?([eE][+-]?\d+)?|[.]\d+([eE][+-]?\d+)?))";
const std::string word_value_pattern = "(?P<word_value>" + word_pattern + ")";
// "(?!\w)" refuses exactly what "(?!\w+)" refuses, without running over the rest of a word at
// every place the number could end (which made long words quadratic).
const std::string single_number_pattern = "(?P<single_float_value>" + number_pattern + R"((?!\w)))";
const std::string pair_pattern = R"((?P<two_float_value>\((?P<two_floats_real>)" + number_pattern +
                                 "),(?P<two_floats_imaginary>" + number_pattern + R"()\)))";
// The real part is only taken when a sign follows it: "12j" is 12i, not 1+2i.
const std::string complex_pattern = "(?P<complex_value>(?P<complex_real>" + number_pattern +
                                    "(?=[+-]))?(?P<complex_imaginary>(" + number_pattern + ")[ij]))";
const std::string name_pattern = "(?P<name>" + word_pattern + ")";
const std::string value_pattern =
    "(?P<value>" + pair_pattern + "|" + complex_pattern + "|" + single_number_pattern + "|" + word_value_pattern + ")";
const std::string name_value_pair_pattern = "(?P<name_value_pair>" + name_pattern + ":" + value_pattern + ",?)";

struct PairRegex {
  Regex regex;
  int pair, name, two_float, two_real, two_imag, complex, complex_real, complex_imag, single, word;

  explicit PairRegex(const std::string& pattern)
      : regex(pattern),
        pair(regex.group_number("name_value_pair")),
        name(regex.group_number("name")),
        two_float(regex.group_number("two_float_value")),
        two_real(regex.group_number("two_floats_real")),
        two_imag(regex.group_number("two_floats_imaginary")),
        complex(regex.group_number("complex_value")),
        complex_real(regex.group_number("complex_real")),
        complex_imag(regex.group_number("complex_imaginary")),
        single(regex.group_number("single_float_value")),
        word(regex.group_number("word_value")) {}
};

// Compiled on the first parse; a magic static is the one-time guard.
const PairRegex& pair_regex() {
  static const PairRegex compiled = [] {
    try {
      return PairRegex(name_value_pair_pattern);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(fmt::format("Fail to compile regex for annotation: {}", e.what()));
    }
  }();
  return compiled;
}

// "+-" and "-+" become "-", left to right, as a global substitution would.
std::string fold_signs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i + 1 < text.size() && ((c == '+' && text[i + 1] == '-') || (c == '-' && text[i + 1] == '+'))) {
      out.push_back('-');
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// strtof in the "C" locale with std::stof's failures.
float to_float(std::string_view text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string s = fold_signs(text);
  char* end = nullptr;
  errno = 0;
  const float v = strtof_l(s.c_str(), &end, c_locale);
  if (end == s.c_str()) throw std::invalid_argument("stof");
  if (errno == ERANGE) throw std::out_of_range("stof");
  return v;
}

bool is_word(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The matches a global search would find, found in time linear in the text. A pair starts with a
// name (a run of word characters) and a colon, and what follows the colon decides alone whether a
// pair matches; so a search that fails at one character of a word fails at every later character
// of it. Only the first character of each word followed by ':' (or the point where the previous
// match ended) is therefore tried, with a match anchored there.
std::vector<RegexMatch> find_pairs(const Regex& regex, std::string_view text) {
  std::vector<RegexMatch> matches;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t word = start;
    while (word < text.size() && !is_word(text[word])) ++word;
    std::size_t colon = word;
    while (colon < text.size() && is_word(text[colon])) ++colon;
    if (word == colon || colon == text.size()) break;
    if (text[colon] != ':') {
      start = colon;
      continue;
    }
    if (auto m = regex.match_at(text, word)) {
      start = m->end();
      matches.push_back(std::move(*m));
    } else {
      start = colon + 1;
    }
  }
  return matches;
}

bool digits_only(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::complex<float> convert_value(const PairRegex& re, const RegexMatch& m) {
  if (!m.group(re.two_float).empty()) {
    const float real = to_float(m.group(re.two_real));
    return {real, to_float(m.group(re.two_imag))};
  }
  if (!m.group(re.complex).empty()) {
    const std::string_view real_text = m.group(re.complex_real);
    const float real = real_text.empty() ? 0.f : to_float(real_text);
    return {real, to_float(m.group(re.complex_imag))};
  }
  if (!m.group(re.single).empty()) return {to_float(m.group(re.single)), 0.f};
  const std::string_view word = m.group(re.word);
  if (word.size() != 1) throw std::invalid_argument(fmt::format("invalid annotation (the value is invalid: {})", word));
  if (auto value = polarization_value(word[0])) return *value;
  throw std::invalid_argument(fmt::format("invalid annotation (unknown polarization value: {})", word));
}

// Boost hashes a float by its bit pattern after adding 0, which folds -0 into +0.
std::uint64_t float_hash(float f) noexcept { return std::bit_cast<std::uint32_t>(f == 0.f ? 0.f : f); }

}  // namespace

std::optional<std::complex<float>> polarization_value(char letter) noexcept {
  const auto it = polarization_letters.left.find(letter);
  if (it == polarization_letters.left.end()) return std::nullopt;
  return it->second;
}

std::optional<char> polarization_letter(std::complex<float> value) noexcept {
  const auto it = polarization_letters.right.find(value);
  // The ordering treats NaN as equivalent to everything: confirm exact equality.
  if (it == polarization_letters.right.end() || it->first != value) return std::nullopt;
  return it->second;
}

Annotation::Annotation(std::string_view text) { parse(text); }

void Annotation::parse(std::string_view text) {
  if (text.empty()) return;
  const PairRegex& re = pair_regex();
  const std::vector<RegexMatch> matches = find_pairs(re.regex, text);
  if (matches.empty()) throw std::invalid_argument("invalid annotation (cannot parse value)");

  std::size_t recognised = 0;
  for (const RegexMatch& m : matches) recognised += m.group(re.pair).size();
  if (recognised != text.size()) {
    std::string pairs;
    for (const RegexMatch& m : matches) {
      if (!pairs.empty()) pairs += ',';
      pairs += m.group(re.pair);
    }
    throw std::invalid_argument(
        fmt::format("invalid annotation (a part of the string is not detected as [name:value]. {})", pairs));
  }

  for (const RegexMatch& m : matches) {
    const std::string_view name = m.group(re.name);
    if (digits_only(name))
      throw std::invalid_argument(fmt::format("invalid annotation (digit only name is forbidden: {})", name));
    const std::complex<float> value = convert_value(re, m);
    if (find(name) != end()) throw std::invalid_argument("invalid annotation (duplicate tag)");
    emplace(std::string(name), value);
  }
}

std::string Annotation::str_value(std::string_view tag) const {
  const auto it = find(tag);
  if (it == end()) throw std::out_of_range("map::at");
  const std::complex<float> v = it->second;
  if (it->first == "P") {
    if (auto letter = polarization_letter(v)) return std::string(1, *letter);
  }
  if (v.imag() != 0.f) return fmt::format("({},{})", v.real(), v.imag());
  return fmt::format("{}", v.real());
}

std::string Annotation::to_str() const {
  std::string out;
  for (const auto& [name, value] : *this) {
    if (!out.empty()) out += ',';
    out += name;
    out += ':';
    out += str_value(name);
  }
  return out;
}

std::complex<float> Annotation::get(std::string_view tag, std::complex<float> default_value) const {
  const auto it = find(tag);
  return it == end() ? default_value : it->second;
}

bool Annotation::compatible_annotation(const Annotation& other, Annotation& merged) const {
  // `other` may be the output itself: read it before overwriting.
  const Annotation other_copy = &other == &merged && &merged != this ? other : Annotation();
  const Annotation& source = &other == &merged && &merged != this ? other_copy : other;
  if (&merged != this) merged = *this;
  for (const auto& [name, value] : source) {
    if (name == "P") continue;
    const auto it = find(name);
    if (it != end()) {
      if (it->second != value) return false;
    } else {
      merged.insert_or_assign(name, value);
    }
  }
  return true;
}

std::uint64_t Annotation::hash() const noexcept {
  std::uint64_t h = 0;
  for (const auto& [name, value] : *this) {
    const std::uint64_t s = hash_bytes(reinterpret_cast<const unsigned char*>(name.data()), name.size());
    const std::uint64_t c = float_hash(value.real()) + hash_mix(float_hash(value.imag()));
    std::uint64_t e = 0;
    hash_combine(e, s);
    hash_combine(e, c);
    hash_combine(h, e);
  }
  return h;
}

bool operator==(const Annotation& a, const Annotation& b) noexcept {
  if (a.size() != b.size()) return false;
  for (const auto& [name, value] : a) {
    const auto it = b.find(name);
    if (it == b.end() || it->second != value) return false;
  }
  return true;
}
