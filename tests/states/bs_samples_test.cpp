/*
 * Tests how fmt prints BSSamples, a list of FockStates. The output holds up to eleven states
 * between '[ ' and ' ]', and longer lists are cut after the eleventh with their size appended. A
 * spec made only of digits is accepted and changes nothing, while any other spec fails.
 */
#include "states/bs_samples.hpp"

#include "test_util.hpp"

#include <string>

#include <fmt/format.h>

namespace {

BSSamples alternating(int count) {
  BSSamples samples;
  // State i is |0,1> for even i and |1,0> for odd i.
  for (int i = 0; i < count; ++i) samples.emplace_back(std::vector<int>{i % 2, 1 - i % 2});
  return samples;
}

struct TextCase {
  int count;
  std::string text;
};

std::string describe(const TextCase& c) { return fmt::format("{} states", c.count); }
void PrintTo(const TextCase& c, std::ostream* os) { *os << describe(c); }

class BSSamplesText : public ::testing::TestWithParam<TextCase> {};

TEST_P(BSSamplesText, ShowsElevenStatesThenTheSize) {
  // A spec of digits gives the same text as no spec.
  EXPECT_EQ(fmt::format("{:10}", alternating(GetParam().count)), GetParam().text);
  EXPECT_EQ(fmt::format("{}", alternating(GetParam().count)), GetParam().text);
}

// The first eleven states of alternating(), starting from i = 0.
const std::string eleven = "|0,1>, |1,0>, |0,1>, |1,0>, |0,1>, |1,0>, |0,1>, |1,0>, |0,1>, |1,0>, |0,1>";

INSTANTIATE_TEST_SUITE_P(Lengths, BSSamplesText,
                         ::testing::Values(TextCase{0, "[  ]"}, TextCase{2, "[ |0,1>, |1,0> ]"},
                                           TextCase{11, "[ " + eleven + " ]"},
                                           TextCase{12, "[ " + eleven + ", ... (size=12) ]"},
                                           TextCase{100, "[ " + eleven + ", ... (size=100) ]"}),
    testutil::named_by([](const TextCase& c) { return describe(c); }));

TEST(BSSamples, RefusesSpecsOtherThanDigits) {
  const BSSamples samples = alternating(1);
  EXPECT_THROW_MSG((void)fmt::format(fmt::runtime("{:x}"), samples), fmt::format_error,
                   "invalid format for BSSamples x}");
  // A spec that starts with digits but goes on with other characters fails too, and the message
  // quotes the rest of the format text.
  EXPECT_THROW_MSG((void)fmt::format(fmt::runtime("{:12h} tail"), samples), fmt::format_error,
                   "invalid format for BSSamples 12h} tail");
}

TEST(BSSamples, ShowsModesOfEveryState) {
  // FockState(2) prints as two empty modes, and the empty state as |>.
  const BSSamples samples{FockState(std::vector<int>{2, 0, 1}), FockState(), FockState(2)};
  EXPECT_EQ(fmt::format("{}", samples), "[ |2,0,1>, |>, |0,0> ]");
}

}  // namespace
