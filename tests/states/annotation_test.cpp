/*
 * Tests Annotation, a map from names to complex<float> values parsed from comma-separated
 * name:value text. Table-driven cases cover printing in name order with values in their shortest
 * form, the accepted number forms, the polarization letters of P, and the exact error messages.
 * Other tests cover str_value, get with a default, how compatible_annotation merges, and equality
 * and hashing, including NaN and signed zeros. A randomized test checks the parser's pair search
 * against a global regular-expression search and its unrecognised-part message.
 */
#include <bit>
#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "states/annotation.hpp"
#include "states/annotation_reference.hpp"
#include "test_util.hpp"

namespace {

using cf = std::complex<float>;

struct ParsedCase {
  const char* text;
  const char* printed;
};

// gtest uses this to show a case's input text in its output.
void PrintTo(const ParsedCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class AnnotationText : public testing::TestWithParam<ParsedCase> {};

TEST_P(AnnotationText, PrintsInNameOrder) {
  EXPECT_EQ(Annotation(GetParam().text).to_str(), GetParam().printed);
}

// A word value other than a polarization letter reads as 0. A value with a zero imaginary part
// prints as a plain real, and a P value matching a letter's angle prints as that letter. A
// trailing comma is accepted, and pairs may abut after a closing parenthesis.
INSTANTIATE_TEST_SUITE_P(
    Table, AnnotationText,
    testing::Values(ParsedCase{"", ""}, ParsedCase{"P:H", "P:H"}, ParsedCase{"x:H", "x:0"},
                    ParsedCase{"b:1+2j,a:0", "a:0,b:(1,2)"}, ParsedCase{"P:(1.5707964,0)", "P:D"},
                    ParsedCase{"P:(1,0)", "P:1"}, ParsedCase{"b:2,a:1", "a:1,b:2"}, ParsedCase{"a:1,", "a:1"},
                    ParsedCase{"a:(1,2)b:3", "a:(1,2),b:3"}, ParsedCase{"_1:0.5", "_1:0.5"},
                    ParsedCase{"a:3.1415927", "a:3.1415927"}, ParsedCase{"a:1e20", "a:1e+20"},
                    ParsedCase{"ab:1,a:2,b:3", "a:2,ab:1,b:3"}),
    testutil::named_by([](const ParsedCase& c) { return std::string(c.text); }, true));

struct ValueCase {
  const char* text;
  cf value;
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class AnnotationNumber : public testing::TestWithParam<ValueCase> {};

TEST_P(AnnotationNumber, ReadsValueOfTagA) {
  const Annotation a(GetParam().text);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a.at("a"), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, AnnotationNumber,
    testing::Values(ValueCase{"a:1+2j", {1, 2}}, ValueCase{"a:1+2i", {1, 2}}, ValueCase{"a:(1,2)", {1, 2}},
                    ValueCase{"a:2j", {0, 2}}, ValueCase{"a:1+-2j", {1, -2}}, ValueCase{"a:-+1", {-1, 0}},
                    ValueCase{"a:1e5", {100000, 0}}, ValueCase{"a:.5", {0.5f, 0}}, ValueCase{"a:-1.5-2.5i", {-1.5f, -2.5f}},
                    // A real part is taken only when a sign follows it.
                    ValueCase{"a:12j", {0, 12}}, ValueCase{"a:1.5e3j", {0, 1500}}, ValueCase{"a:1e+2j", {0, 100}},
                    ValueCase{"a:H", {0, 0}}, ValueCase{"a:(-1,+-3)", {-1, -3}}),
    testutil::named_by([](const ValueCase& c) { return std::string(c.text); }, true));

TEST(Annotation, PolarizationLettersHoldTheirAngles) {
  const float half_pi = std::bit_cast<float>(0x3FC90FDBu);
  const float three_half_pi = std::bit_cast<float>(0x4096CBE4u);
  EXPECT_EQ(Annotation("P:R").at("P"), cf(half_pi, three_half_pi));
  EXPECT_EQ(Annotation("P:V").at("P"), cf(std::bit_cast<float>(0x40490FDBu), 0));
  for (const char* letter : {"H", "V", "D", "A", "R", "L"})
    EXPECT_EQ(Annotation(std::string("P:") + letter).to_str(), std::string("P:") + letter);
  // NaN has no letter, and the lowercase h is not a letter.
  EXPECT_FALSE(polarization_letter(cf(std::nanf(""), 0)).has_value());
  EXPECT_FALSE(polarization_value('h').has_value());
}

struct ErrorCase {
  const char* text;
  const char* message;
  // Selects whether std::out_of_range or std::invalid_argument is expected.
  bool out_of_range;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class AnnotationError : public testing::TestWithParam<ErrorCase> {};

TEST_P(AnnotationError, RaisesExactMessage) {
  if (GetParam().out_of_range)
    EXPECT_THROW_MSG(Annotation{GetParam().text}, std::out_of_range, GetParam().message);
  else
    EXPECT_THROW_MSG(Annotation{GetParam().text}, std::invalid_argument, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnnotationError,
    testing::Values(
        ErrorCase{"P:h", "invalid annotation (unknown polarization value: h)", false},
        ErrorCase{"P:X1", "invalid annotation (the value is invalid: X1)", false},
        ErrorCase{"a:1abc", "invalid annotation (the value is invalid: 1abc)", false},
        ErrorCase{"a:++1", "stof", false}, ErrorCase{"a:1e39", "stof", true},
        ErrorCase{",a:1", "invalid annotation (a part of the string is not detected as [name:value]. a:1)", false},
        ErrorCase{"a:1, b:2", "invalid annotation (a part of the string is not detected as [name:value]. a:1,,b:2)",
                  false},
        ErrorCase{"a:1b:2", "invalid annotation (a part of the string is not detected as [name:value]. a:1b)", false},
        ErrorCase{"a:(1, 2)", "invalid annotation (cannot parse value)", false},
        ErrorCase{"12:H", "invalid annotation (digit only name is forbidden: 12)", false},
        ErrorCase{"a:1,a:2", "invalid annotation (duplicate tag)", false}),
    testutil::named_by([](const ErrorCase& c) { return std::string(c.text); }, true));

TEST(Annotation, FailedParseKeepsEarlierPairs) {
  // Parsing into an existing annotation keeps the pairs read before the failure: b:2 stays, the
  // duplicate z:3 throws, and z keeps 1.
  Annotation a("z:1");
  EXPECT_THROW(a.parse("b:2,z:3"), std::invalid_argument);
  EXPECT_EQ(a.to_str(), "b:2,z:1");
}

TEST(Annotation, StrValue) {
  Annotation a;
  a["r"] = {1, 0};
  a["i"] = {0, 1};
  a["P"] = {1, 0};
  a["n"] = {1, std::nanf("")};
  EXPECT_EQ(a.str_value("r"), "1");
  // A value with a nonzero imaginary part prints in (re,im) form, and so does a NaN imaginary
  // part.
  EXPECT_EQ(a.str_value("i"), "(0,1)");
  // str_value prints the number even for P, where to_str would print a letter.
  EXPECT_EQ(a.str_value("P"), "1");
  EXPECT_EQ(a.str_value("n"), "(1,nan)");
  // A missing name surfaces std::map's own at() error.
  EXPECT_THROW_MSG(a.str_value("absent"), std::out_of_range, "map::at");
}

TEST(Annotation, GetFallsBackToDefault) {
  const Annotation a("a:2");
  EXPECT_EQ(a.get("a", {7, 7}), cf(2, 0));
  EXPECT_EQ(a.get("b", {7, 7}), cf(7, 7));
}

TEST(Annotation, CompatibleIgnoresOtherPolarization) {
  const Annotation a("a:1,P:H");
  Annotation merged;
  // The shared names other than P must agree. The merged result is the union of both annotations
  // and keeps this annotation's P.
  EXPECT_TRUE(a.compatible_annotation(Annotation("a:1,b:2,P:V"), merged));
  EXPECT_EQ(merged.to_str(), "P:H,a:1,b:2");
  // A shared name with a different value makes the two annotations incompatible.
  EXPECT_FALSE(a.compatible_annotation(Annotation("a:2"), merged));

  Annotation self("a:1");
  // The output may be either input.
  EXPECT_TRUE(self.compatible_annotation(Annotation("c:3"), self));
  EXPECT_EQ(self.to_str(), "a:1,c:3");
  Annotation other("c:3");
  EXPECT_TRUE(Annotation("a:1").compatible_annotation(other, other));
  EXPECT_EQ(other.to_str(), "a:1,c:3");
}

TEST(Annotation, EqualityAndHash) {
  // The empty annotation hashes to 0.
  EXPECT_EQ(Annotation().hash(), 0u);
  const Annotation ab("a:1,b:2");
  const Annotation ba("b:2,a:1");
  EXPECT_EQ(ab, ba);
  // The hash does not depend on the order in which pairs are written.
  EXPECT_EQ(ab.hash(), ba.hash());
  EXPECT_NE(ab, Annotation("a:1,b:3"));
  EXPECT_NE(ab, Annotation("a:1"));
  EXPECT_NE(ab.hash(), Annotation("a:1,b:3").hash());

  // Values of Boost's container-hash scheme, computed independently.
  EXPECT_EQ(Annotation("a:0,b:1+2j").hash(), 0x8bf2c902a5cbc65aULL);
  EXPECT_EQ(Annotation("P:H").hash(), 0x1573bbf3696c040aULL);

  Annotation nan;
  nan["x"] = {std::nanf(""), 0};
  // A NaN value makes the annotation unequal to itself.
  EXPECT_NE(nan, nan);
}

TEST(Annotation, SignedZerosAreEqualAndHashEqual) {
  Annotation negative;
  negative["x"] = {-0.f, -0.f};
  const Annotation positive("x:0");
  EXPECT_EQ(negative, positive);
  // Negative zero must equal positive zero in both parts and hash the same, whether it was set
  // directly or parsed.
  EXPECT_EQ(negative.hash(), positive.hash());
  EXPECT_EQ(Annotation("x:-0").hash(), positive.hash());
  EXPECT_EQ(Annotation("x:-0-0j").hash(), positive.hash());
}

}  // namespace

// ---- the pair search against a global regular-expression search ----

namespace {

/// The outcome of parsing `text`: the annotation's text form, or the exception's type and text.
std::string outcome(const std::string& text) {
  // The prefix says which exception, if any, was raised, so one string comparison checks both the
  // kind and the text.
  try {
    return "ok " + Annotation(text).to_str();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid ") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("range ") + e.what();
  }
}

}  // namespace

TEST(AnnotationSearch, FindsThePairsOfAGlobalSearch) {
  // Texts from the characters that matter to the pattern: every difference in the pairs found
  // shows either in the annotation or in the unrecognised-part message that lists them.
  std::mt19937 rng(137);
  const std::string alphabet = "ab_19:,:()+-.eEij ,:1";
  int agreed_ok = 0;
  for (int i = 0; i < 20000; ++i) {
    // The text lengths range from 0 to 15.
    std::string text(rng() % 16, ' ');
    for (auto& c : text) c = alphabet[rng() % alphabet.size()];
    const std::vector<std::string> pairs = globally_searched_pairs(text);
    std::size_t covered = 0;
    for (const auto& p : pairs) covered += p.size();
    const std::string got = outcome(text);
    // The empty text is skipped, since it parses to the empty annotation.
    if (text.empty()) continue;
    // When the search finds no pair, the parser must report that it cannot parse the value.
    if (pairs.empty()) {
      EXPECT_EQ(got, "invalid invalid annotation (cannot parse value)") << text;
    } else if (covered != text.size()) {
      std::string joined;
      for (const auto& p : pairs) joined += (joined.empty() ? "" : ",") + p;
      EXPECT_EQ(got, "invalid invalid annotation (a part of the string is not detected as [name:value]. " + joined +
                         ")")
          << text;
    } else if (got.rfind("ok ", 0) == 0) {
      // Each pair read alone gives the same entry as it does within the text.
      Annotation expected;
      // Each pair is parsed on its own, and its entry is added to the expected annotation.
      for (const auto& p : pairs) expected.insert(*Annotation(p).begin());
      EXPECT_EQ(got, "ok " + expected.to_str()) << text;
      ++agreed_ok;
    }
  }
  // More than 20 agreeing successful parses are required, so the comparison cannot pass on error
  // cases alone.
  EXPECT_GT(agreed_ok, 20);
}
