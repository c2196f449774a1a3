#pragma once

#include "states/annotation.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

class FockState;

/// The basic-state text ("|1,0,2>", "|{0}{1},1>", "|{P:H},0>") read once into per-mode photon
/// counts, noise tags and annotations; the state kinds build themselves from it.
class ParsedBasicState {
 public:
  /// Parses a NUL-terminated text; a syntax error raises std::invalid_argument in three lines
  /// (message, text from the error's start, caret).
  explicit ParsedBasicState(const char* text);
  explicit ParsedBasicState(const std::string& text) : ParsedBasicState(text.c_str()) {}

  /// Photon count of each mode; its length is the mode count.
  const std::vector<int>& get_fs_vect() const noexcept { return counts_; }
  /// Noise tags of each mode that had a tag block, in written order.
  const std::map<int, std::vector<int>>& get_noisy_modes() const noexcept { return tags_; }
  /// Annotations of each mode that had an annotation block, one per annotated photon.
  const std::map<int, std::vector<Annotation>>& get_annotated_modes() const noexcept { return annotations_; }
  /// True when some mode had a noise-tag block (possibly of multiplicity 0).
  bool is_noisy() const noexcept { return !tags_.empty(); }
  /// True when some mode had an annotation block (possibly of multiplicity 0).
  bool is_annotated() const noexcept { return !annotations_.empty(); }

  /// Throws std::invalid_argument "{message}\n{text from `from`}\n{caret right-aligned in culprit - from}".
  [[noreturn]] static void throw_error_on_char(std::string_view message, const char* from, const char* culprit);
  /// Base-10 integer of the characters [from, to); anything else, or a value beyond 32 bits,
  /// raises "Error while parsing digit:" with those characters.
  static int extract_integer(const char* from, const char* to);

 private:
  friend class BasicStateReader;
  std::vector<int> counts_;
  std::map<int, std::vector<int>> tags_;
  std::map<int, std::vector<Annotation>> annotations_;
};

/// Perfect state from parsed text: the per-mode counts constructor's checks, then a runtime error
/// when the text carried noise tags or annotations.
FockState fock_state_from_parsed(const ParsedBasicState& parsed);
/// Perfect state from its text form.
FockState fock_state_from_text(const char* text);
