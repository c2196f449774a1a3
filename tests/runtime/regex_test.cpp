/*
 * Tests the Regex wrapper: named-group lookup, match_all over a whole subject, group access on
 * each match, replace_all, and error reporting. Patterns use PCRE syntax such as (?P<name>...). A
 * pattern that fails to compile becomes std::invalid_argument carrying PCRE's message.
 */
#include <string>
#include <vector>

#include "runtime/regex.hpp"
#include "test_util.hpp"

namespace {

TEST(Regex, GlobalMatchWithNamedGroups) {
  const Regex re(R"((?P<key>\w+)=(?P<value>\d+)?,?)");
  const int key = re.group_number("key");
  const int value = re.group_number("value");
  EXPECT_EQ(re.group_number("absent"), -1);
  const auto matches = re.match_all("a=1,b=,c=23");
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].group(key), "a");
  EXPECT_EQ(matches[0].group(value), "1");
  EXPECT_EQ(matches[1].group(value), "");  // did not take part
  EXPECT_EQ(matches[2].group(0), "c=23");
  // "c=23" starts at byte 7 of "a=1,b=,c=23". A group number past the last group returns an empty
  // string.
  EXPECT_EQ(matches[2].begin(), 7u);
  EXPECT_EQ(matches[2].group(99), "");
}

TEST(Regex, EmptyMatchesStillAdvance) {
  const Regex re("x*");
  const auto matches = re.match_all("axxb");
  std::vector<std::string> texts;
  for (const auto& m : matches) texts.emplace_back(m.group(0));
  // Empty matches fall at 0, 3 and 4, after "xx" ends and at the end, so replacing them inserts
  // "-" at those points.
  EXPECT_EQ(texts, (std::vector<std::string>{"", "xx", "", ""}));
  EXPECT_EQ(re.replace_all("axxb", "-"), "-a--b-");
}

TEST(Regex, ReplaceAll) {
  // Matches do not overlap: "+-" at 0 and "-+" at 4 are replaced, while "+1" between them stays.
  EXPECT_EQ(Regex(R"(\+-|-\+)").replace_all("+-+1-+", "-"), "-+1-");
}

TEST(Regex, BadPatternRaisesPcreMessage) {
  EXPECT_THROW_MSG(Regex("(a"), std::invalid_argument, "missing closing parenthesis");
}

}  // namespace
