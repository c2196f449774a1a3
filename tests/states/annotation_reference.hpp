#pragma once

#include <string>
#include <vector>

#include "runtime/regex.hpp"

/// The name:value pairs that an unanchored global search with the annotation pattern finds, as
/// text: the reference that the linear pair search of annotations must agree with.
inline std::vector<std::string> globally_searched_pairs(const std::string& text) {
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
