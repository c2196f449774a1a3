/*
 * Turns basic-state text into per-mode photon counts plus per-mode lists of noise tags and
 * annotations held in a ParsedBasicState. A one-pass reader walks the characters through four
 * states (before the bar, counts, braces, closed), adding bare numbers and brace blocks into each
 * mode's count when ',' or '>' ends it. Syntax errors throw invalid_argument carrying the text and
 * a caret line; counts past the cap throw runtime_error. The FockState constructors from text sit
 * on top and refuse any tag or annotation.
 */
#include "states/basic_state_parser.hpp"

#include "runtime/text.hpp"

#include "states/fock_state.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

// The character state machine; lives only for one parse and writes into the results.
class BasicStateReader {
 public:
  BasicStateReader(const char* text, ParsedBasicState& out) : start_(text), cur_(text), out_(out) {}

  // Empty text fails at once. Handlers that call move_on advance cur_ themselves and set complete_
  // at the terminator; the others leave cur_ on their last character for the increment here, so
  // each character is seen once.
  void run() {
    if (*cur_ == '\0') end_of_text();
    while (true) {
      dispatch();
      if (complete_) return;
      ++cur_;
      if (*cur_ == '\0') break;
    }
    if (state_ != closed) end_of_text();
  }

 private:
  enum State { before_bar = 0, counts = 1, closed = 2, braces = 3 };

  [[noreturn]] void fail(std::string_view message) const {
    ParsedBasicState::throw_error_on_char(message, start_, cur_);
  }
  [[noreturn]] void end_of_text() const {
    // The culprit is the start itself, so the caret field has zero width.
    ParsedBasicState::throw_error_on_char("Wrong termination of BasicState. Reached EOS without catching '>'.", start_,
                                          start_);
  }

  static bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  void dispatch() {
    switch (state_) {
      case before_bar: return on_before_bar();
      case counts: return on_counts();
      case closed: return on_closed();
      case braces: return on_braces();
    }
  }

  // Handlers that consume their character and go on at once: the terminator right after ends
  // the parse, successfully only once '>' has been read.
  void move_on() {
    ++cur_;
    if (*cur_ == '\0') {
      if (state_ != closed) end_of_text();
      complete_ = true;
      return;
    }
    dispatch();
  }

  void on_before_bar() {
    while (blank(*cur_)) ++cur_;
    if (*cur_ != '|') fail("BasicState should start with the character '|'.");
    state_ = counts;
    move_on();
  }

  void on_counts() {
    while (blank(*cur_)) ++cur_;
    switch (*cur_) {
      case ',':
        end_mode(false);
        return;
      case '>':
        end_mode(true);
        state_ = closed;
        move_on();
        return;
      // A number just before '{' becomes the block's multiplicity: "3{0}" is three photons tagged
      // 0, and "0{0}" adds none.
      case '{':
        if (pending_ >= 0) {
          multiplicity_ = pending_;
          pending_ = -1;
        }
        token_ = nullptr;
        state_ = braces;
        move_on();
        return;
      case ':':
      case '|':
      case '}':
        fail("Invalid character.");
      default: {
        if (!digit(*cur_)) fail("Invalid character. Should be a digit.");
        const char* last = cur_;
        while (digit(*last)) ++last;
        pending_ = ParsedBasicState::extract_integer(cur_, last);
        // Leaves cur_ on the last digit so run's increment moves past the whole number.
        cur_ = last - 1;
      }
    }
  }

  void on_closed() {
    if (!blank(*cur_)) fail("BasicState is already closed by '>'.");
  }

  void on_braces() {
    const char* blanks = cur_;
    while (blank(*cur_)) ++cur_;
    // Marks where trailing blanks begin so a tag like "{ 5 }" is read without them; any later
    // non-blank clears the mark.
    blank_start_ = cur_ != blanks ? blanks : nullptr;
    switch (*cur_) {
      case ':':
        label_seen_ = true;
        if (!token_) fail("Invalid annotation label.");
        label_.assign(token_, cur_);
        return;
      case '>':
      case '{':
      case '|':
        fail("Unauthorised character in annotation.");
      case '}':
        close_block();
        state_ = counts;
        move_on();
        return;
      // Reached when blanks run up to the end of the text.
      case '\0':
        end_of_text();
      default:
        if (!token_) token_ = cur_;
        blank_start_ = nullptr;
    }
  }

  // A mode's count is its bare number plus its block totals, so "1{0}2" gives 3. A mode with
  // neither is only allowed as the whole of "|>", the empty state; "|1,>" fails.
  void end_mode(bool closing) {
    if (pending_ >= 0 || block_total_ >= 0) {
      // Summed in 64 bits since both parts may reach INT_MAX.
      const std::int64_t total = std::int64_t{pending_ >= 0 ? pending_ : 0} + (block_total_ >= 0 ? block_total_ : 0);
      if (total > INT_MAX) throw_photon_count(total);
      out_.counts_.push_back(static_cast<int>(total));
      pending_ = -1;
      block_total_ = -1;
    } else if (!(closing && out_.counts_.empty())) {
      fail("Invalid character. Should be a digit.");
    }
  }

  // A mode past the photon cap would be refused by every state kind anyway; refusing it here
  // keeps a huge multiplicity from filling memory with tags or annotations.
  [[noreturn]] void throw_photon_count(std::int64_t count) const {
    throw std::runtime_error(fmt::format("invalid photon count '{}' for mode {}", count, out_.counts_.size()));
  }

  // Traced on "|2{0},{a:1}>": the 2 becomes the multiplicity, so mode 0 gets tags [0, 0] and count
  // 2; mode 1's block holds ':' and stores one annotation parsed from "a:1", count 1.
  void close_block() {
    if (!token_) fail("Invalid character. Should be a digit.");
    const int mode = static_cast<int>(out_.counts_.size());
    const std::int64_t total = std::int64_t{block_total_ >= 0 ? block_total_ : 0} + multiplicity_;
    const auto count = static_cast<std::size_t>(multiplicity_);
    if (label_seen_) {
      auto& list = out_.annotations_[mode];
      // A zero multiplicity stores nothing and never parses the annotation text.
      if (count) {
        const Annotation annotation(std::string_view(token_, static_cast<std::size_t>(cur_ - token_)));
        // Checked after parsing but before inserting, so the list never grows past the cap.
        if (total > FockState::max_photons) throw_photon_count(total);
        list.insert(list.end(), count, annotation);
      }
      label_.clear();
    } else {
      // Tag text runs from its first non-blank up to the trailing blanks or '}'.
      const int tag = ParsedBasicState::extract_integer(token_, blank_start_ ? blank_start_ : cur_);
      if (total > FockState::max_photons) throw_photon_count(total);
      auto& list = out_.tags_[mode];
      list.insert(list.end(), count, tag);
    }
    // Several blocks in one mode accumulate, so "{0}{1}" counts 2.
    block_total_ = static_cast<int>(total);
    multiplicity_ = 1;
    token_ = nullptr;
    label_seen_ = false;
  }

  int state_ = before_bar;
  // Start of the current block's text; null until a non-blank is read inside braces.
  const char* token_ = nullptr;
  const char* start_;
  const char* cur_;
  const char* blank_start_ = nullptr;
  int multiplicity_ = 1;
  // Set by ':' in a block, choosing an annotation over a noise tag.
  bool label_seen_ = false;
  std::string label_;
  int block_total_ = -1;  // -1: no block closed in this mode yet
  int pending_ = -1;      // -1: no integer read in this mode yet
  bool complete_ = false;
  ParsedBasicState& out_;
};

ParsedBasicState::ParsedBasicState(const char* text) { BasicStateReader(text, *this).run(); }

void ParsedBasicState::throw_error_on_char(std::string_view message, const char* from, const char* culprit) {
  // Bytes that are not UTF-8 are quoted escaped, or Python could not decode the message at all;
  // the caret moves by the width of the escapes before the culprit, so it still points at it.
  const std::string text = escape_invalid_utf8(from);
  // The escaped text before the culprit sets the width of the field the caret is right-aligned in.
  const std::size_t width = escape_invalid_utf8(std::string_view(from, static_cast<std::size_t>(culprit - from))).size();
  throw std::invalid_argument(fmt::format("{}\n{}\n{: >{}}", escape_invalid_utf8(message), text, "^", width));
}

int ParsedBasicState::extract_integer(const char* from, const char* to) {
  char* end = nullptr;
  errno = 0;
  // strtol skips leading blanks and takes a sign; its end must reach `to`, so "1a" or "1 2" fail.
  const long value = std::strtol(from, &end, 10);
  // Out-of-range values are refused rather than cut to 32 bits.
  if (end != to || errno == ERANGE || value < INT_MIN || value > INT_MAX)
    throw_error_on_char(fmt::format("Error while parsing digit:{}", std::string_view(from, static_cast<std::size_t>(to - from))),
                        from, to);
  return static_cast<int>(value);
}

// The count vector is built first; a tag or annotation is then refused.
FockState::FockState(const ParsedBasicState& parsed) : FockState(parsed.get_fs_vect()) {
  if (parsed.is_noisy() || parsed.is_annotated())
    throw std::runtime_error("Cannot initialise simple FockState from noisy or annotated Fock state.");
}

FockState::FockState(const char* text) : FockState(ParsedBasicState(text)) {}

FockState fock_state_from_parsed(const ParsedBasicState& parsed) { return FockState(parsed); }

FockState fock_state_from_text(const char* text) { return FockState(text); }
