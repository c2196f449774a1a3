/*
 * Tests ParsedBasicState, the parser of ket texts such as |1,{P:H}>, which yields per-mode counts,
 * noisy tags and annotations. The tables pair valid texts with their expected maps, and invalid
 * texts with the exact three-line error. The further tests cover annotation errors passing
 * through, the photon-count cap checked while parsing, and fock_state_from_text accepting only
 * plain counts.
 */
#include <map>
#include <string>
#include <vector>

#include "states/basic_state_parser.hpp"
#include "states/fock_state.hpp"
#include "test_util.hpp"

namespace {

// Annotations are compared through their text, one list of texts per mode.
std::map<int, std::vector<std::string>> annotation_texts(const ParsedBasicState& p) {
  // Annotations are compared as their to_str texts.
  std::map<int, std::vector<std::string>> out;
  for (const auto& [mode, list] : p.get_annotated_modes())
    for (const Annotation& a : list) out[mode].push_back(a.to_str());
  // Modes with an empty annotation list still get an entry, so |0{P:junk}> shows mode 0 as
  // annotated with no photon.
  for (const auto& [mode, list] : p.get_annotated_modes())
    if (list.empty()) out[mode];
  return out;
}

// Expected counts per mode, tags per noisy mode and annotation texts per annotated mode; an empty
// map means none.
struct ParseCase {
  const char* text;
  std::vector<int> counts;
  std::map<int, std::vector<int>> tags;
  std::map<int, std::vector<std::string>> annotations;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class BasicStateText : public testing::TestWithParam<ParseCase> {};

TEST_P(BasicStateText, Parses) {
  const ParseCase& c = GetParam();
  const ParsedBasicState p(c.text);
  EXPECT_EQ(p.get_fs_vect(), c.counts);
  EXPECT_EQ(p.get_noisy_modes(), c.tags);
  EXPECT_EQ(annotation_texts(p), c.annotations);
  // A text counts as noisy or annotated whenever its map has any mode, even one holding no tag, as
  // |0{1}> shows.
  EXPECT_EQ(p.is_noisy(), !c.tags.empty());
  EXPECT_EQ(p.is_annotated(), !c.annotations.empty());
}

// A number before a block repeats that block, so |2{0}1{1}> gives 3 photons tagged 0, 0, 1. A bare
// number after a block adds to the count, so |{0}3> gives 4. In |1 2> the 2 replaces the 1. A
// count of 256 is still accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, BasicStateText,
    testing::Values(ParseCase{"|1,0,2>", {1, 0, 2}, {}, {}}, ParseCase{"|>", {}, {}, {}},
                    ParseCase{" |1> ", {1}, {}, {}}, ParseCase{"|1>  ", {1}, {}, {}},
                    ParseCase{"| 1 ,\t2 >", {1, 2}, {}, {}}, ParseCase{"|1 2>", {2}, {}, {}},
                    ParseCase{"|{ 3 }>", {1}, {{0, {3}}}, {}}, ParseCase{"|{-3}>", {1}, {{0, {-3}}}, {}},
                    ParseCase{"|0{1}>", {0}, {{0, {}}}, {}}, ParseCase{"|2{0}1{1}>", {3}, {{0, {0, 0, 1}}}, {}},
                    ParseCase{"|{1}{0},1>", {2, 1}, {{0, {1, 0}}}, {}}, ParseCase{"|{0}3>", {4}, {{0, {0}}}, {}},
                    ParseCase{"|1 2{5}>", {2}, {{0, {5, 5}}}, {}}, ParseCase{"|1,{P:H}>", {1, 1}, {}, {{1, {"P:H"}}}},
                    ParseCase{"|2{a:1},{P:V}{7}>", {2, 2}, {{1, {7}}}, {{0, {"a:1", "a:1"}}, {1, {"P:V"}}}},
                    ParseCase{"|0{P:junk}>", {0}, {}, {{0, {}}}}, ParseCase{"|256{0}>", {256}, {{0, std::vector<int>(256, 0)}}, {}}),
    testutil::named_by([](const ParseCase& c) { return std::string(c.text); }));

// The message's second line shows the text being read, which inside a block starts after '{'. The
// third line puts a caret in it.
struct ErrorCase {
  const char* text;
  const char* message;  // all three lines
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class BasicStateError : public testing::TestWithParam<ErrorCase> {};

TEST_P(BasicStateError, RaisesThreeLines) {
  EXPECT_THROW_MSG(ParsedBasicState{GetParam().text}, std::invalid_argument, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BasicStateError,
    testing::Values(
        ErrorCase{"", "Wrong termination of BasicState. Reached EOS without catching '>'.\n\n^"},
        ErrorCase{"|", "Wrong termination of BasicState. Reached EOS without catching '>'.\n|\n^"},
        ErrorCase{"|1", "Wrong termination of BasicState. Reached EOS without catching '>'.\n|1\n^"},
        ErrorCase{"|{ ", "Wrong termination of BasicState. Reached EOS without catching '>'.\n|{ \n^"},
        ErrorCase{"1,0>", "BasicState should start with the character '|'.\n1,0>\n^"},
        ErrorCase{"  x|>", "BasicState should start with the character '|'.\n  x|>\n ^"},
        ErrorCase{"|1,a>", "Invalid character. Should be a digit.\n|1,a>\n  ^"},
        ErrorCase{"|1,  ", "Invalid character. Should be a digit.\n|1,  \n    ^"},
        ErrorCase{"|1>x", "BasicState is already closed by '>'.\n|1>x\n  ^"},
        ErrorCase{"|1> x", "BasicState is already closed by '>'.\n|1> x\n   ^"},
        ErrorCase{"|,1>", "Invalid character. Should be a digit.\n|,1>\n^"},
        ErrorCase{"|1,>", "Invalid character. Should be a digit.\n|1,>\n  ^"},
        ErrorCase{"|1,,2>", "Invalid character. Should be a digit.\n|1,,2>\n  ^"},
        ErrorCase{"|{}>", "Invalid character. Should be a digit.\n|{}>\n ^"},
        ErrorCase{"|1:2>", "Invalid character.\n|1:2>\n ^"},
        ErrorCase{"|1}>", "Invalid character.\n|1}>\n ^"},
        ErrorCase{"|{1 2}>", "Error while parsing digit:1 2\n1 2}>\n  ^"},
        ErrorCase{"|{x}>", "Error while parsing digit:x\nx}>\n^"},
        ErrorCase{"|{:H}>", "Invalid annotation label.\n|{:H}>\n ^"},
        ErrorCase{"|{a>}", "Unauthorised character in annotation.\n|{a>}\n  ^"},
        ErrorCase{"|{a{}>", "Unauthorised character in annotation.\n|{a{}>\n  ^"},
        // Counts and tags beyond 32 bits are refused, not cut down to their low bits.
        ErrorCase{"|4294967297>", "Error while parsing digit:4294967297\n4294967297>\n         ^"},
        ErrorCase{"|99999999999999999999>",
                  "Error while parsing digit:99999999999999999999\n99999999999999999999>\n                   ^"},
        ErrorCase{"|{4294967296}>", "Error while parsing digit:4294967296\n4294967296}>\n         ^"}),
    testutil::named_by([](const ErrorCase& c) { return std::string(c.text); }));

TEST(BasicStateParser, AnnotationErrorsPassThrough) {
  // Errors raised while reading an annotation keep their own message and are not wrapped in the
  // three-line form.
  EXPECT_THROW_MSG(ParsedBasicState("|{a:1,a:2}>"), std::invalid_argument, "invalid annotation (duplicate tag)");
}

TEST(BasicStateParser, MultiplicityPastPhotonCapFailsBeforeAppending) {
  // Would otherwise append two billion tags or annotations before any state check.
  EXPECT_THROW_MSG(ParsedBasicState("|2000000000{0}>"), std::runtime_error,
                   "invalid photon count '2000000000' for mode 0");
  EXPECT_THROW_MSG(ParsedBasicState("|1,2000000000{P:H}>"), std::runtime_error,
                   "invalid photon count '2000000000' for mode 1");
  // Counts build up before the cap is checked: 200 repeats plus 57 more reach 257, one past the
  // 256 that the table accepts.
  EXPECT_THROW_MSG(ParsedBasicState("|200{0}57{1}>"), std::runtime_error, "invalid photon count '257' for mode 0");
  EXPECT_THROW_MSG(ParsedBasicState("|257{0}>"), std::runtime_error, "invalid photon count '257' for mode 0");
}

TEST(BasicStateParser, FockStateFromText) {
  EXPECT_EQ(fock_state_from_text("|1,0,2>"), FockState(std::vector<int>{1, 0, 2}));
  // An empty ket gives the zero-mode state.
  EXPECT_EQ(fock_state_from_text("|>"), FockState());
  // Any tag block, even one repeated zero times, or any annotation makes the text unfit for a
  // simple state.
  EXPECT_THROW_MSG(fock_state_from_text("|{0}>"), std::runtime_error,
                   "Cannot initialise simple FockState from noisy or annotated Fock state.");
  EXPECT_THROW_MSG(fock_state_from_text("|0{1}>"), std::runtime_error,
                   "Cannot initialise simple FockState from noisy or annotated Fock state.");
  EXPECT_THROW_MSG(fock_state_from_text("|1,{P:H}>"), std::runtime_error,
                   "Cannot initialise simple FockState from noisy or annotated Fock state.");
  // The counts are checked first.
  EXPECT_THROW_MSG(fock_state_from_text("|300{0}>"), std::runtime_error, "invalid photon count '300' for mode 0");
  EXPECT_THROW_MSG(fock_state_from_text("|300>"), std::runtime_error, "invalid photon count '300' for mode 0");
  // Syntax errors keep the parser's invalid_argument type and message.
  EXPECT_THROW_MSG(fock_state_from_text("|1,a>"), std::invalid_argument,
                   "Invalid character. Should be a digit.\n|1,a>\n  ^");
}

}  // namespace
