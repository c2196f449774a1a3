/*
 * Tests the post-selection grammar by parsing texts and comparing the printed tree, or the word
 * "rejected", with what is expected. Table suites list accepted and rejected texts. Named tests
 * check leaf contents, the output left untouched on failure, the nesting bound and very wide
 * input. A round trip parses printed trees back, and fuzz tests push random bytes and tokens
 * through both the bare parser and the PostSelect constructor. Every random generator is seeded
 * with 137, so failures repeat from run to run.
 */
#include "postselect/grammar.hpp"
#include "postselect/post_select.hpp"

#include "test_util.hpp"
#include "tree_util.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace post_selection::ast;
using post_selection::max_nesting_depth;
using post_selection::parse;
using post_selection::test::randomTree;

/// Text form of the parsed (unverified) tree, or "rejected".
std::string parsed(const std::string& text) {
  // The tree is printed without verify, so texts that later checks would refuse still print here,
  // such as a count of 4294967295 that wraps to -1.
  GenericNode node;
  return parse(text, node) == post_selection::ParseOutcome::parsed ? node.toString() : "rejected";
}

struct ParseCase {
  std::string text;
  std::string tree;
};

// Lets gtest show a failing row as its quoted text rather than as the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class GrammarParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(GrammarParse, BuildsTheTree) { EXPECT_EQ(parsed(GetParam().text), GetParam().tree) << GetParam().text; }

// A NOT takes everything to its right as its operand, so in "[0] == 1 & NOT [1] == 1 | [2] == 1"
// the OR sits inside the NOT and does not clash with the AND. Numbers are read as 32-bit values
// that wrap: 4294967295 prints as -1 and 2147483648 as -2147483648. Leading zeros are dropped.
INSTANTIATE_TEST_SUITE_P(
    Accepted, GrammarParse,
    ::testing::Values(
        ParseCase{"[0,1] == 1 & [2] > 1", "([0, 1] == 1 & [2] > 1)"},
        ParseCase{"[0]==1 OR [1]==1 | [2]==1 or [3]==1", "([0] == 1 | [1] == 1 | [2] == 1 | [3] == 1)"},
        ParseCase{"[0]==1 AND [1]==1 & [2]==1 and [3]==1", "([0] == 1 & [1] == 1 & [2] == 1 & [3] == 1)"},
        ParseCase{"[0]==1 XOR [1]==1 ^ [2]==1", "([0] == 1 ^ [1] == 1 ^ [2] == 1)"},
        ParseCase{"[0]==1 xor [1]==1", "([0] == 1 ^ [1] == 1)"},
        ParseCase{"NOT [0] == 1 & [1] == 1", "! ([0] == 1 & [1] == 1)"},
        ParseCase{"![0]==1", "! [0] == 1"}, ParseCase{"NOT[0]==1", "! [0] == 1"},
        ParseCase{"[0] == 1 & NOT [1] == 1 | [2] == 1", "([0] == 1 & (! ([1] == 1 | [2] == 1)))"},
        ParseCase{"[0] == 1 & ![1] == 1 | [2] == 1 & [3] == 0", "([0] == 1 & (! ([1] == 1 | [2] == 1)) & [3] == 0)"},
        ParseCase{"([0,1] == 1 & [2] > 1) | [2] == 0", "(([0, 1] == 1 & [2] > 1) | [2] == 0)"},
        ParseCase{"[0] != 2", "[0] != 2"}, ParseCase{"[0] >= 2", "[0] >= 2"}, ParseCase{"[0] <= 2", "[0] <= 2"},
        ParseCase{"[0] < 2", "[0] < 2"}, ParseCase{"[0] > 2", "[0] > 2"},
        ParseCase{"[0]==1&[1]==1", "([0] == 1 & [1] == 1)"},
        ParseCase{"[0]==1and[1]==1", "([0] == 1 & [1] == 1)"},
        ParseCase{"[007] == 01", "[7] == 1"}, ParseCase{"[0000000000000000000001] == 00004294967295", "[1] == -1"}, ParseCase{"[1,0] == 1", "[1, 0] == 1"},
        ParseCase{"[0] == 4294967295", "[0] == -1"}, ParseCase{"[2147483648] == 0", "[-2147483648] == 0"},
        ParseCase{"(([0] == 1))", "[0] == 1"}, ParseCase{"(! [0] == 1)", "! [0] == 1"},
        ParseCase{"(! [0] == 1 & [1] == 1)", "! ([0] == 1 & [1] == 1)"},
        ParseCase{"((! [0] == 1) & [1] == 1)", "((! [0] == 1) & [1] == 1)"},
        ParseCase{"! ! [0] == 1", "! ! [0] == 1"},
        ParseCase{" \t\n\v\f\r[ 0 ,\t1 ]\n==\r1 \t", "[0, 1] == 1"},
        ParseCase{"[0] == 1 & [0] == 1", "([0] == 1 & [0] == 1)"}),
    testutil::named_by([](const ParseCase& c) { return c.text; }, true));

// An AND next to an OR without parentheses is refused. So are lowercase or mixed-case NOT and Or,
// doubled symbols, signed numbers, values above 4294967295, empty or unfinished lists, 0xA0 or NUL
// bytes, and texts that are empty or only blanks.
INSTANTIATE_TEST_SUITE_P(
    Rejected, GrammarParse,
    ::testing::Values(ParseCase{"[0] == 1 & [1] == 1 | [2] == 1", "rejected"},
                      ParseCase{"[0] == 1 | [1] == 1 & [2] == 1", "rejected"},
                      ParseCase{"not [0] == 1", "rejected"}, ParseCase{"Not [0] == 1", "rejected"},
                      ParseCase{"N OT [0] == 1", "rejected"}, ParseCase{"[0] > = 1", "rejected"},
                      ParseCase{"[0] = 1", "rejected"}, ParseCase{"[0] =< 1", "rejected"},
                      ParseCase{"[0] <> 1", "rejected"}, ParseCase{"[0] == 1 && [1] == 1", "rejected"},
                      ParseCase{"[0] == 1 || [1] == 1", "rejected"}, ParseCase{"[0] == 1 Or [1] == 1", "rejected"},
                      ParseCase{"[] == 1", "rejected"}, ParseCase{"[0,] == 1", "rejected"},
                      ParseCase{"[0 1] == 1", "rejected"}, ParseCase{"[0] == -1", "rejected"},
                      ParseCase{"[-1] == 0", "rejected"}, ParseCase{"[0] == +1", "rejected"},
                      ParseCase{"[0] == 4294967296", "rejected"}, ParseCase{"[99999999999] == 0", "rejected"},
                      ParseCase{"[0] == 1 1", "rejected"}, ParseCase{"[0] == 1 &", "rejected"},
                      ParseCase{"[0] == 1 & ", "rejected"}, ParseCase{"()", "rejected"},
                      ParseCase{"([0] == 1", "rejected"}, ParseCase{"[0] == 1)", "rejected"},
                      ParseCase{"!", "rejected"}, ParseCase{"", "rejected"}, ParseCase{"  ", "rejected"},
                      ParseCase{"\xa0[0] == 1", "rejected"}, ParseCase{"[0] == 1\xa0", "rejected"},
                      ParseCase{std::string("[0] == 1\0", 9), "rejected"}, ParseCase{"[0] == 1 [1] == 1", "rejected"}),
    testutil::named_by([](const ParseCase& c) { return c.text; }, true));

// Looks past the printed form: the leaf keeps its modes in the order they were written and stores
// the count separately.
TEST(GrammarParse, LeavesAndCounts) {
  GenericNode node;
  ASSERT_EQ(parse("[0,1] == 1 & [2] > 1", node), post_selection::ParseOutcome::parsed);
  ASSERT_EQ(node.kind(), NodeKind::And);
  const auto& children = node.op().nodes;
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].kind(), NodeKind::Equal);
  EXPECT_EQ(children[0].leaf().modes, (std::vector<int>{0, 1}));
  EXPECT_EQ(children[0].leaf().count, 1);
  EXPECT_EQ(children[1].kind(), NodeKind::GreaterThan);
  EXPECT_EQ(children[1].leaf().modes, (std::vector<int>{2}));
  EXPECT_EQ(children[1].leaf().count, 1);
}

// A malformed text leaves the node passed in holding its previous tree, so a caller can parse into
// a live node and keep it on failure.
TEST(GrammarParse, FailureLeavesTheOutputAlone) {
  GenericNode node(LeafNodes::LessThan({4}, 2));
  EXPECT_EQ(parse("[0] == 1 &", node), post_selection::ParseOutcome::malformed);
  EXPECT_EQ(node.toString(), "[4] < 2");
}

// ---- nesting ----

std::string nested(const std::string& open, const std::string& core, const std::string& close, int depth) {
  // For example, nested("(", "x", ")", 2) gives "((x))".
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += core;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(GrammarNesting, BoundedDepthOfParentheses) {
  // Trying every list kind at every level would take 4^depth steps here; the parser takes one pass.
  EXPECT_EQ(parsed(nested("(", "[0] == 1", ")", max_nesting_depth)), "[0] == 1");
  EXPECT_EQ(parsed(nested("(", "[0] == 1", ")", max_nesting_depth + 1)), "rejected");
}

TEST(GrammarNesting, BoundedDepthOfNots) {
  GenericNode node;
  ASSERT_EQ(parse(nested("!", "[0] == 1", "", max_nesting_depth), node), post_selection::ParseOutcome::parsed);
  // Each ! flips [0] == 1, which holds for a state with one photon in mode 0, so the tree is true
  // exactly when the number of NOTs is even.
  EXPECT_EQ(node.evaluate({1}), max_nesting_depth % 2 == 0);
  EXPECT_EQ(parsed(nested("NOT ", "[0] == 1", "", max_nesting_depth + 1)), "rejected");
  // Each "(!" counts as two levels, so only half the depth fits. The stacked NOTs print without
  // their parentheses.
  EXPECT_EQ(parsed(nested("(!", "[0] == 1", ")", max_nesting_depth / 2)).substr(0, 6), "! ! ! ");
  EXPECT_EQ(parsed(nested("(!", "[0] == 1", ")", max_nesting_depth / 2 + 1)), "rejected");
}

TEST(GrammarNesting, HostileTextsFailCleanly) {
  // Inputs far past max_nesting_depth, such as 200000 parentheses or NOTs or 100000 nested groups,
  // must still end as a plain rejection.
  EXPECT_EQ(parsed(std::string(200000, '(')), "rejected");
  EXPECT_EQ(parsed(std::string(200000, '!')), "rejected");
  EXPECT_EQ(parsed(nested("([0] == 1 & ", "[1] == 1", ")", 100000)), "rejected");
  // Broken groups at every level: each failed operand is given up without being parsed again.
  EXPECT_EQ(parsed(nested("([0] == 1 | ", "[1] == 1 &", ") ^ ", max_nesting_depth - 1)), "rejected");
  // Wide is fine, only depth is bounded.
  std::string wide = "[0] == 1";
  // Each pass adds one OR operand at the top level, so the root ends with 1 + 20000 = 20001
  // children.
  for (int i = 0; i < 20000; ++i) wide += " | ([1] == 0 & ! [2] > 3)";
  GenericNode node;
  ASSERT_EQ(parse(wide, node), post_selection::ParseOutcome::parsed);
  EXPECT_EQ(node.op().nodes.size(), 20001u);
}

// ---- printed forms read back ----

TEST(GrammarRoundTrip, PrintedFormsParseBackToTheSameTree) {
  std::mt19937 rng(137);
  for (int i = 0; i < 2000; ++i) {
    // The depths cycle from 1 to 5 over the 2000 trees.
    const Predicate original(randomTree(rng, 1 + i % 5));
    const std::string text = original.toString();
    GenericNode back;
    ASSERT_EQ(parse(text, back), post_selection::ParseOutcome::parsed) << text;
    // Parse does not verify, so verify is called here to make sure a printed tree also passes the
    // later checks.
    back.verify();
    EXPECT_EQ(back.toString(), text);
    EXPECT_TRUE(Predicate(back) == original) << text;
  }
}

// ---- hostile input ----

/// Builds the object or throws std::runtime_error with a known text; anything else fails the test.
void expectCleanOutcome(const std::string& text) {
  try {
    const PostSelect ps(text);
    if (!ps.empty()) {
      // Anything accepted prints to a text that reads back as the same condition.
      EXPECT_TRUE(PostSelect(ps.toString()) == ps) << text;
    }
  } catch (const std::runtime_error& e) {
    // Any other runtime_error must carry one of the known messages: the parse failure with the
    // full text, a repeated mode, a negative mode, or a negative count. The last is matched only
    // at the start of the message.
    const std::string what = e.what();
    // what() is a C string: a NUL byte in the text ends the message there.
    const std::string parse_message = ("Couldn't parse post selection expression: " + text).c_str();
    const bool known = what == parse_message ||
                       what.find("should be a set.") != std::string::npos ||
                       what.find("should contains only positive value.") != std::string::npos ||
                       what.find("Expected photon number must be greater or equal to zero") == 0;
    EXPECT_TRUE(known) << what;
  }
}

TEST(GrammarFuzz, RandomBytes) {
  std::mt19937 rng(137);
  const std::string alphabet = "[](),0123456789 =!<>&|^ANDORXTandorxt\t\n-+";
  for (int i = 0; i < 3000; ++i) {
    // Each text has 0 to 39 bytes. Three bytes in four are drawn from the grammar's own alphabet
    // so that texts get deep into the parser; the fourth may be any value, NUL and high bytes
    // included.
    std::string text(rng() % 40, '\0');
    for (auto& c : text) c = rng() % 4 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() % 256);
    expectCleanOutcome(text);
  }
}

TEST(GrammarFuzz, RandomTokens) {
  std::mt19937 rng(137);
  const std::vector<std::string> tokens{"[",  "]",   ",",   "0",  "3",  "12", "==", "!=",  ">",   ">=",
                                        "<",  "<=",  "&",   "|",  "^",  "AND", "or", "XOR", "NOT", "!",
                                        "(",  ")",   " ",   "[0] == 1", "[1,2] > 0", "4294967296", "4294967295"};
  // Counts the texts the bare parser took. It must end above zero so the run is known to reach the
  // checks that come after a successful parse.
  int accepted = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    // One to fourteen tokens are glued together with no spaces unless " " is drawn.
    const int n = 1 + static_cast<int>(rng() % 14);
    for (int t = 0; t < n; ++t) text += tokens[rng() % tokens.size()];
    GenericNode node;
    accepted += parse(text, node) == post_selection::ParseOutcome::parsed;
    expectCleanOutcome(text);
  }
  EXPECT_GT(accepted, 0);
}

}  // namespace
