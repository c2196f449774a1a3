// Annotation text: the name:value pairs, checked against a global search with the pattern.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.hpp"
#include "runtime/regex.hpp"
#include "states/annotation.hpp"

namespace {

// The pairs that an unanchored global search finds, as text (the reference of the linear search).
std::vector<std::string> globally_searched_pairs(const std::string& text) {
  static const std::string number = R"([+-]?[+-]?(\d+([.]\d*)?([eE][+-]?\d+)?|[.]\d+([eE][+-]?\d+)?))";
  static const Regex pattern(
      "(?P<name_value_pair>(?P<name>\\w+):(?P<value>(?P<two_float_value>\\((?P<two_floats_real>" + number +
      "),(?P<two_floats_imaginary>" + number + ")\\))|(?P<complex_value>(?P<complex_real>" + number +
      "(?=[+-]))?(?P<complex_imaginary>(" + number + ")[ij]))|(?P<single_float_value>" + number +
      "(?!\\w+))|(?P<word_value>\\w+)),?)");
  std::vector<std::string> pairs;
  for (const RegexMatch& m : pattern.match_all(text)) pairs.emplace_back(m.group(1));
  return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  bool parsed = false;
  Annotation annotation;
  fuzz::refusals_allowed([&] {
    annotation = Annotation(text);
    parsed = true;
  });
  if (parsed) {
    // Every value prints to a text that reads back to the same value.
    const std::string printed = annotation.to_str();
    fuzz::refusals_allowed([&] {
      if (Annotation(printed) != annotation) fuzz::fail("annotation text form does not read back: " + printed);
    });
  }
  // The reference search is quadratic on long words: compare on short texts only.
  if (size <= 256 && !text.empty()) {
    std::size_t covered = 0;
    for (const auto& p : globally_searched_pairs(text)) covered += p.size();
    if (parsed && covered != text.size()) fuzz::fail("accepted a text the global search does not cover: " + text);
    if (parsed) {
      Annotation expected;
      for (const auto& p : globally_searched_pairs(text)) expected.insert(*Annotation(p).begin());
      if (expected != annotation) fuzz::fail("pairs differ from the global search: " + text);
    }
  }
  return 0;
}
