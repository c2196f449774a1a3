/*
 * Table tests for the UTF-8 helpers. is_valid_utf8 tells whether a text is well formed.
 * escape_invalid_utf8 writes each byte outside a well-formed sequence as \x and two lowercase hex
 * digits, and its output must itself be valid. ShownText, fed byte by byte, and shown_text both
 * shorten long texts by characters. The repeated helper builds texts of an exact character count,
 * so the cut can be checked on characters of one, two and four bytes.
 */
#include "runtime/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// A subject, whether it is well-formed UTF-8, and its expected escaped form.
struct TextCase {
  std::string text;
  bool valid;
  std::string escaped;
};

class Utf8Text : public testing::TestWithParam<TextCase> {};

TEST_P(Utf8Text, EscapesOnlyTheBytesOutsideWellFormedSequences) {
  EXPECT_EQ(is_valid_utf8(GetParam().text), GetParam().valid);
  EXPECT_EQ(escape_invalid_utf8(GetParam().text), GetParam().escaped);
  EXPECT_TRUE(is_valid_utf8(escape_invalid_utf8(GetParam().text)));
}

// The last case is built with an explicit length so its NUL byte stays in; NUL is valid UTF-8 and
// is kept as it is.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Text,
    testing::Values(TextCase{"", true, ""}, TextCase{"|1,0>", true, "|1,0>"},
                    TextCase{"\xc3\xa9t\xc3\xa9", true, "\xc3\xa9t\xc3\xa9"},          // été
                    TextCase{"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},            // four bytes
                    TextCase{"|\xff>", false, "|\\xff>"},
                    TextCase{"\xc3", false, "\\xc3"},                                  // cut short
                    TextCase{"\xc0\xaf", false, "\\xc0\\xaf"},                         // overlong
                    TextCase{"\xed\xa0\x80", false, "\\xed\\xa0\\x80"},                // surrogate
                    TextCase{"\xf4\x90\x80\x80", false, "\\xf4\\x90\\x80\\x80"},       // past U+10FFFF
                    TextCase{"a\x80" "b", false, "a\\x80b"}, TextCase{std::string("\0x", 2), true, std::string("\0x", 2)}));

}  // namespace

namespace {

// A text of `n` characters: `c` (one character, of one to four bytes) repeated, with `first` and
// `last` in place of the first and the last.
std::string repeated(std::size_t n, const std::string& c, const std::string& first, const std::string& last) {
  // Needs n of at least 2. For example, repeated(5, "x", "<", ">") adds x for i = 2, 3, 4, giving
  // "<xxx>", which is 5 characters.
  std::string text = first;
  for (std::size_t i = 2; i < n; ++i) text += c;
  return text + last;
}

struct ShownCase {
  std::string text;
  std::string shown;
};

class ShownLongText : public testing::TestWithParam<ShownCase> {};

// 203 characters pass whole. From 204 on, the first 100 and last 100 are kept around the marker,
// so 204 and 100000 give the same shown text.
TEST_P(ShownLongText, KeepsTheFirstAndLastHundredCharactersOfATextPastTwoHundredAndThree) {
  ShownText shown;
  // Byte-by-byte input means ShownText must count characters even when their bytes arrive one at a
  // time.
  for (const char c : GetParam().text) shown.push_back(c);
  EXPECT_EQ(shown.text(), GetParam().shown);
  EXPECT_EQ(shown_text(GetParam().text), GetParam().shown);  // through fmt::format_to
}

// Marker placed between the kept ends of a shortened text.
const std::string scissors = "✄✄✄";
const std::string e_acute = "\xc3\xa9", smiley = "\xf0\x9f\x98\x80";

INSTANTIATE_TEST_SUITE_P(
    Table, ShownLongText,
    testing::Values(ShownCase{"", ""}, ShownCase{"|1,0>", "|1,0>"},
                    ShownCase{repeated(203, "x", "<", ">"), repeated(203, "x", "<", ">")},
                    ShownCase{repeated(204, "x", "<", ">"), repeated(100, "x", "<", "x") + scissors + repeated(100, "x", "x", ">")},
                    ShownCase{repeated(100000, "x", "<", ">"), repeated(100, "x", "<", "x") + scissors + repeated(100, "x", "x", ">")},
                    // Characters, not bytes: 203 of two bytes stay whole; of four bytes, the ends are cut whole.
                    ShownCase{repeated(203, e_acute, "<", ">"), repeated(203, e_acute, "<", ">")},
                    ShownCase{repeated(204, smiley, "<", ">"), repeated(100, smiley, "<", smiley) + scissors + repeated(100, smiley, smiley, ">")},
                    ShownCase{repeated(300, "x", smiley, e_acute), repeated(100, "x", smiley, "x") + scissors + repeated(100, "x", "x", e_acute)}));

}  // namespace
