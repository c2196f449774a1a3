#include "runtime/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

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
