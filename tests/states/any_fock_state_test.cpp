/*
 * Tests AnyFockState, a variant over perfect, noisy and annotated Fock states that the tests read
 * through index() and std::get. The promotion table builds one-mode operands with operand(). It
 * checks the alternative index and text of their tensor product and of their merge. The other
 * tests cover merging states of unequal length, AnyFSUtils::parse choosing an alternative from the
 * text, the hash that keeps the kinds apart, and text output with and without the h spec.
 */
#include <fmt/format.h>

#include <sstream>
#include <string>
#include <vector>

#include "states/any_fock_state.hpp"
#include "test_util.hpp"

namespace {

// One-mode operands of each kind, by alternative index: |1>, |{3}>, |{P:H}>.
AnyFockState operand(std::size_t kind) {
  // Any kind past 1 gives the annotated operand, so the table's index 2 lands on the default
  // branch.
  switch (kind) {
    case 0:
      return FockState(std::vector<int>{1});
    case 1:
      return NoisyFockState("|{3}>");
    default:
      return AnnotatedFockState("|{P:H}>");
  }
}

// A row of the promotion table. a and b are kinds passed to operand(), and kind is the index
// expected of both the product and the merge.
struct PromotionCase {
  std::size_t a, b;
  std::size_t kind;     // alternative index of the result
  const char* product;  // a ⊗ b
  const char* merged;   // merge(a, b)
};

std::string describe(const PromotionCase& c) {
  // Indexed by the same kinds as operand(), so a and b must stay below 3.
  static constexpr const char* kKinds[] = {"perfect", "noisy", "annotated"};
  return fmt::format("{} with {}", kKinds[c.a], kKinds[c.b]);
}
// Lets gtest name a case by its two kinds, such as 'noisy with annotated', in failure output.
void PrintTo(const PromotionCase& c, std::ostream* os) { *os << describe(c); }

class Promotion : public testing::TestWithParam<PromotionCase> {};

TEST_P(Promotion, ResultHasTheRicherKindAndKeepsTheOperandOrder) {
  const PromotionCase& c = GetParam();
  const AnyFockState a = operand(c.a);
  const AnyFockState b = operand(c.b);
  const AnyFockState product = a * b;
  const AnyFockState merged = merge(a, b);
  EXPECT_EQ(product.index(), c.kind);
  EXPECT_EQ(merged.index(), c.kind);
  // The texts show the poorer operand rewritten in the richer kind. A perfect photon becomes {0}
  // beside a noisy one, so |1> with |{3}> gives |{0},{3}>, and a noisy tag beside an annotation
  // prints as {_:3}.
  EXPECT_EQ(fmt::format("{}", product), c.product);
  EXPECT_EQ(fmt::format("{}", merged), c.merged);
  // Operands are left as they were.
  EXPECT_EQ(a, operand(c.a));
  EXPECT_EQ(b, operand(c.b));
}

// All nine ordered pairs of kinds; in every row the result kind is the larger of the two operand
// kinds.
INSTANTIATE_TEST_SUITE_P(
    AnyFockState, Promotion,
    testing::Values(PromotionCase{0, 0, 0, "|1,1>", "|2>"}, PromotionCase{0, 1, 1, "|{0},{3}>", "|{0}{3}>"},
                    PromotionCase{0, 2, 2, "|1,{P:H}>", "|{P:H}1>"}, PromotionCase{1, 0, 1, "|{3},{0}>", "|{0}{3}>"},
                    PromotionCase{1, 1, 1, "|{3},{3}>", "|2{3}>"},
                    PromotionCase{1, 2, 2, "|{_:3},{P:H}>", "|{P:H}{_:3}>"},
                    PromotionCase{2, 0, 2, "|{P:H},1>", "|{P:H}1>"},
                    PromotionCase{2, 1, 2, "|{P:H},{_:3}>", "|{P:H}{_:3}>"},
                    PromotionCase{2, 2, 2, "|{P:H},{P:H}>", "|2{P:H}>"}),
    testutil::named_by([](const PromotionCase& c) { return describe(c); }));

TEST(AnyFockState, MergeOfPerfectAndNoisy) {
  // The perfect |1,0> becomes noisy, so its photon shows as {0} next to the {2} photon in mode 0.
  const AnyFockState merged = merge(FockState(std::vector<int>{1, 0}), NoisyFockState("|{2},0>"));
  ASSERT_EQ(merged.index(), 1u);
  EXPECT_EQ(std::get<NoisyFockState>(merged).to_str(), "|{0}{2},0>");
  // Mode counts must match whatever the kinds, with either operand order: 2 modes against 1 fails.
  EXPECT_THROW_MSG(merge(FockState(std::vector<int>{1, 0}), NoisyFockState("|{2}>")), std::runtime_error,
                   "Cannot merge fock states of different length");
  EXPECT_THROW_MSG(merge(AnnotatedFockState("|{a:1}>"), FockState(2)), std::runtime_error,
                   "Cannot merge fock states of different length");
}

TEST(AnyFockState, ParsePicksTheKindOfTheText) {
  EXPECT_EQ(AnyFSUtils::parse("|1,0>").index(), 0u);
  EXPECT_EQ(AnyFSUtils::parse("|{2},0>").index(), 1u);
  EXPECT_EQ(AnyFSUtils::parse(std::string("|{P:H},0>")).index(), 2u);
  // A block of multiplicity 0 marks the text as noisy though no photon carries a tag.
  const AnyFockState zero_block = AnyFSUtils::parse("|0{1}>");
  ASSERT_EQ(zero_block.index(), 1u);
  EXPECT_EQ(AnyFSUtils::m(zero_block), 1);
  EXPECT_EQ(AnyFSUtils::n(zero_block), 0);
  // A text mixing a noisy tag with an annotation is refused rather than promoted.
  EXPECT_THROW_MSG(AnyFSUtils::parse("|{1},{P:H}>"), std::runtime_error,
                   "Cannot initialise noisy FockState from simple or annotated Fock state.");
  EXPECT_THROW(AnyFSUtils::parse("1,0>"), std::invalid_argument);
}

TEST(AnyFockState, KindsAreDistinctKeys) {
  const AnyFockState perfect = FockState(std::vector<int>{1, 0});
  const AnyFockState noisy = NoisyFockState(FockState(std::vector<int>{1, 0}));
  EXPECT_NE(perfect, noisy);
  // A perfect state hashes as the bare FockState, and a noisy one as its own hash plus 1.
  EXPECT_EQ(AnyFockStateHash()(perfect), FockState(std::vector<int>{1, 0}).hash());
  EXPECT_EQ(AnyFockStateHash()(noisy), std::get<NoisyFockState>(noisy).hash() + 1);
}

TEST(AnyFockState, TextForm) {
  const AnyFockState noisy = NoisyFockState("|{0}{1},0>");
  EXPECT_EQ(fmt::format("{}", noisy), "|{0}{1},0>");
  // The h spec drops tags and annotations and prints counts only, so |{0}{1},0> shows two photons
  // in mode 0.
  EXPECT_EQ(fmt::format("{:h}", noisy), "|2,0>");
  EXPECT_EQ(fmt::format("{:h}", AnyFockState(AnnotatedFockState("|{P:H}>"))), "|1>");
  // Any other spec fails, and the message quotes the spec up to its closing brace.
  EXPECT_THROW_MSG((void)fmt::format(fmt::runtime("{:hh}"), noisy), fmt::format_error,
                   "invalid format for FockState hh}");
  std::ostringstream os;
  os << AnyFockState(AnnotatedFockState("|{P:H},0>"));
  EXPECT_EQ(os.str(), "|{P:H},0>");
}

}  // namespace
