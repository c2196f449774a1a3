#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// One match of a `Regex`: the text of each capture group, by number.
class RegexMatch {
 public:
  /// Text of group `group` (0 is the whole match); empty when the group took no part or does not exist.
  std::string_view group(int group) const noexcept;
  /// Offset of the whole match in the subject.
  std::size_t begin() const noexcept { return offsets_[0]; }
  /// Offset just past the whole match.
  std::size_t end() const noexcept { return offsets_[1]; }

 private:
  friend class Regex;
  RegexMatch(std::string_view subject, const PCRE2_SIZE* ovector, std::uint32_t pairs);

  std::string_view subject_;
  std::vector<std::size_t> offsets_;  // start, end per group; PCRE2_UNSET for groups that took no part
};

/// A PCRE2 pattern over 8-bit code units, compiled once and matched by any number of threads.
class Regex {
 public:
  /// Compiles `pattern` with the PCRE2 `options`, then JIT-compiles it when the library can;
  /// a refused pattern raises std::invalid_argument with PCRE2's message.
  explicit Regex(std::string_view pattern, std::uint32_t options = 0);

  /// Every non-overlapping match, each search starting where the previous match ended.
  std::vector<RegexMatch> match_all(std::string_view subject) const;
  /// The match that starts exactly at `offset`, if there is one (an anchored match).
  std::optional<RegexMatch> match_at(std::string_view subject, std::size_t offset) const;
  /// Number of the named group `name`, or -1 when the pattern has no such group.
  int group_number(std::string_view name) const;
  /// `subject` with every non-overlapping match replaced by `replacement` (taken literally).
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  struct CodeDeleter {
    void operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }
  };
  std::unique_ptr<pcre2_code, CodeDeleter> code_;
};
