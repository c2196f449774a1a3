/*
 * Checks NoisyFockState, a Fock state whose photons each carry a noise tag from 0 to 255, as built
 * from a FockState, from tag lists and from text, and then printed, merged, multiplied, sliced,
 * compared, hashed and copied. Tags are kept sorted within each mode. Text writes a lone tag as
 * {t} and a run of k equal tags as k{t}, so most tests check both the stored tags and the printed
 * form. States are built through the local fs helper and their tags read through tags_of. The last
 * test prints and reparses random states to tie printing and parsing together.
 */
#include <fmt/format.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "states/basic_state_parser.hpp"
#include "states/noisy_fock_state.hpp"
#include "test_util.hpp"

namespace {

// Builds a perfect FockState from per-mode photon counts; the noisy constructors below take it as
// the photon layout.
FockState fs(std::vector<int> counts) { return FockState(counts); }

// Copies the n() tags out of the raw tag array; for a vacuum tags() is null and n() is 0, so the
// range is empty.
std::vector<int> tags_of(const NoisyFockState& s) { return std::vector<int>(s.tags(), s.tags() + s.n()); }

// Every photon of a FockState gets tag 0, so mode 0 prints as a lone {0} and the two photons of
// mode 2 as the run 2{0}. to_str(false) and the h and hh format specs print only counts, while
// streaming prints the tags.
TEST(NoisyFockState, FromFockStateTagsEveryPhotonZero) {
  const NoisyFockState s(fs({1, 0, 2}));
  EXPECT_EQ(s.to_str(), "|{0},0,2{0}>");
  EXPECT_EQ(s.to_str(false), "|1,0,2>");
  EXPECT_EQ(fmt::format("{:h}", s), "|1,0,2>");
  EXPECT_EQ(fmt::format("{:hh}", s), "|1,0,2>");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "|{0},0,2{0}>");
  EXPECT_EQ(NoisyFockState().to_str(), "|>");
}

// The message carries the spec from the offending point to the end of the format string, so
// trailing text such as " tail" shows up in it.
TEST(NoisyFockState, FormatOptionsOtherThanHAreRefused) {
  const NoisyFockState s(fs({1}));
  EXPECT_THROW_MSG((void)fmt::format(fmt::runtime("{:x}"), s), fmt::format_error, "invalid format for FockState x}");
  EXPECT_THROW_MSG((void)fmt::format(fmt::runtime("{:hx} tail"), s), fmt::format_error,
                   "invalid format for FockState hx} tail");
}

// Tags are dealt to modes in photon order: with counts {2, 1}, mode 0 takes 3 and 1 and sorts them
// to 1, 3, and mode 1 takes 0. With the flag true the list is stored as passed, and a list whose
// length differs from the photon count is refused.
TEST(NoisyFockState, TagListSortedWithinModes) {
  const NoisyFockState s(fs({2, 1}), {3, 1, 0}, false);
  EXPECT_EQ(tags_of(s), (std::vector<int>{1, 3, 0}));
  EXPECT_EQ(s.to_str(), "|{1}{3},{0}>");
  EXPECT_EQ(tags_of(NoisyFockState(fs({2, 1}), {3, 1, 0}, true)), (std::vector<int>{3, 1, 0}));
  EXPECT_THROW_MSG(NoisyFockState(fs({2, 1}), {3, 1}, false), std::invalid_argument, "Wrong noise size (expected 3)");
}

// For counts {3, 0} and tags {3, 0, 0}, mode 0 sorts to 0, 0, 3, which prints as the run 2{0}
// followed by {3}.
TEST(NoisyFockState, RunsOfEqualTagsPrintWithTheirLength) {
  EXPECT_EQ(NoisyFockState(fs({3}), {2, 2, 2}, false).to_str(), "|3{2}>");
  EXPECT_EQ(NoisyFockState(fs({3, 0}), {3, 0, 0}, false).to_str(), "|2{0}{3},0>");
}

// Untagged photons in text get tag 0 and each mode is then sorted, so in |2{3}1,{4}> the plain 1
// becomes {0} ahead of 2{3}. A text with photons but no tag at all is refused, while a vacuum text
// is accepted and stores no tag array.
TEST(NoisyFockState, FromText) {
  const NoisyFockState s("|{1}{0},1>");
  EXPECT_EQ(s.to_str(), "|{0}{1},{0}>");
  EXPECT_EQ(NoisyFockState("|2{3}1,{4}>").to_str(), "|{0}2{3},{4}>");
  const NoisyFockState vacuum("|0,0>");
  EXPECT_EQ(vacuum.m(), 2);
  EXPECT_EQ(vacuum.n(), 0);
  EXPECT_EQ(vacuum.tags(), nullptr);
  EXPECT_THROW_MSG(NoisyFockState("|1,0>"), std::runtime_error,
                   "Cannot initialise noisy FockState from simple or annotated Fock state.");
  EXPECT_THROW_MSG(NoisyFockState("|{0},{P:H}>"), std::runtime_error,
                   "Cannot initialise noisy FockState from simple or annotated Fock state.");
  // The parse error quotes the text and puts a caret under the bad character.
  EXPECT_THROW_MSG(NoisyFockState("|1,a>"), std::invalid_argument,
                   "Invalid character. Should be a digit.\n|1,a>\n  ^");
  EXPECT_EQ(NoisyFockState("|{255}>").to_str(), "|{255}>");
}

// Tags are checked against the byte range 0 to 255, and the message names both the value and its
// mode.
TEST(NoisyFockState, TagsOutsideAByteAreRefused) {
  EXPECT_THROW_MSG(NoisyFockState("|{256}>"), std::runtime_error, "invalid noise tag '256' for mode 0");
  EXPECT_THROW_MSG(NoisyFockState("|1,{0}{-1}>"), std::runtime_error, "invalid noise tag '-1' for mode 1");
}

// Merging adds photons mode by mode and re-sorts each mode: {0}{2} with {1}{2} gives {0}{1}2{2}.
// States with different mode counts are refused.
TEST(NoisyFockState, MergeKeepsTagsSortedWithinModes) {
  const NoisyFockState a("|{1},0>");
  EXPECT_EQ(a.merge(NoisyFockState("|{0},{2}>")).to_str(), "|{0}{1},{2}>");
  EXPECT_EQ(NoisyFockState("|{0}{2},{5}>").merge(NoisyFockState("|{1}{2},0>")).to_str(), "|{0}{1}2{2},{5}>");
  EXPECT_THROW_MSG(a.merge(NoisyFockState(fs({0, 0, 0}))), std::runtime_error,
                   "Cannot merge fock states of different length");
}

TEST(NoisyFockState, ResultsBeyondTheCodeBufferAreRefused) {
  const NoisyFockState big(fs({256}).pow(16));                   // 4096 photons
  const NoisyFockState smaller(fs({255}) * fs({256}).pow(15));  // 4095 photons
  // 4096 + 4095 = 8191 photons is the largest total accepted. 8192, whether reached by merge,
  // power or in-place product, throws, and the failed *= leaves the receiver as it was.
  EXPECT_EQ(big.merge(smaller).n(), 8191);
  EXPECT_THROW_MSG(big.merge(big), std::runtime_error, "Fock state code buffer is limited to 8191 photons");
  EXPECT_THROW(big.pow(2), std::runtime_error);
  NoisyFockState receiver = big;
  EXPECT_THROW(receiver *= big, std::runtime_error);
  EXPECT_EQ(receiver, big);
}

// separate_state gives one perfect state per tag present, here tag 0 -> |1,0> and tag 1 -> |1,1>.
// A vacuum still gives one vacuum state from separate_state but nothing from split_state.
TEST(NoisyFockState, SeparateAndSplitByTag) {
  const NoisyFockState s("|{0}{1},{1}>");
  EXPECT_EQ(s.separate_state(), (std::vector<FockState>{fs({1, 0}), fs({1, 1})}));
  const auto split = s.split_state();
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split.at(0), fs({1, 0}));
  EXPECT_EQ(split.at(1), fs({1, 1}));

  const NoisyFockState vacuum(fs({0, 0, 0}));
  EXPECT_EQ(vacuum.separate_state(), (std::vector<FockState>{fs({0, 0, 0})}));
  EXPECT_TRUE(vacuum.split_state().empty());
}

// Mode annotations list tags sorted, so 2{4}{1} reads 1, 4, 4, and a mode past the end gives an
// empty list rather than throwing. Photons are numbered across modes, so photon 3 is the one in
// mode 2 with tag 3, and index 4 is out of range for 4 photons. An empty mode maps to photon -1.
TEST(NoisyFockState, PhotonAndModeTags) {
  const NoisyFockState s("|2{4}{1},0,{3}>");
  EXPECT_EQ(s.get_mode_annotations(0), (std::vector<int>{1, 4, 4}));
  EXPECT_TRUE(s.get_mode_annotations(1).empty());
  EXPECT_TRUE(s.get_mode_annotations(7).empty());
  EXPECT_EQ(s.get_photon_annotation(3), 3);
  EXPECT_THROW_MSG(s.get_photon_annotation(4), std::invalid_argument, "Photon mode index out of range");
  EXPECT_EQ(s[0], 3);
  EXPECT_EQ(s.photon2mode(3), 2);
  EXPECT_EQ(s.mode2photon(1), -1);
}

// pow(0) gives a 0-mode state, and products append the right operand's modes after the left's.
// self *= self must give the same as pow(2) even though the operand aliases the receiver.
TEST(NoisyFockState, ProductAndPower) {
  const NoisyFockState a("|{1},{0}>");
  EXPECT_EQ(a.pow(0).m(), 0);
  EXPECT_EQ(a.pow(1), a);
  EXPECT_EQ(a.pow(2).to_str(), "|{1},{0},{1},{0}>");
  EXPECT_EQ((a * NoisyFockState("|0,{7}>")).to_str(), "|{1},{0},0,{7}>");
  NoisyFockState self = a;
  self *= self;
  EXPECT_EQ(self, a.pow(2));
  // Mode indices are bytes: a product beyond 256 modes is refused and leaves the operand intact.
  NoisyFockState wide(fs(std::vector<int>(200, 0)));
  // 200 + 57 = 257 modes, one past the limit; pow(2) would need 400.
  EXPECT_THROW_MSG(wide *= NoisyFockState(fs(std::vector<int>(57, 0))), std::runtime_error,
                   "Fock state size is capped from 0 to 256 modes");
  EXPECT_EQ(wide.m(), 200);
  EXPECT_THROW(wide.pow(2), std::runtime_error);
}

// slice takes start, end and step over modes. A negative start counts back from the end and an end
// past m is clamped, so (-2, 10, 1) on 4 modes keeps modes 2 and 3. An end at or before the start
// gives the empty state.
TEST(NoisyFockState, Slices) {
  const NoisyFockState s("|{1},{2},{3},2{4}>");
  EXPECT_EQ(s.slice(0, s.m(), 1), s);
  EXPECT_EQ(s.slice(2, 1, 1), NoisyFockState());
  EXPECT_EQ(s.slice(0, 4, 2).to_str(), "|{1},{3}>");
  EXPECT_EQ(s.slice(-2, 10, 1).to_str(), "|{3},2{4}>");
  // A step below 1 has no meaning here, as for the perfect state.
  EXPECT_THROW_MSG(s.slice(0, 4, 0), std::invalid_argument, "slice step must be at least 1");
  EXPECT_THROW_MSG(s.slice(3, 0, -1), std::invalid_argument, "slice step must be at least 1");
}

// set_slice replaces modes [start, end) by the given state, which must have exactly end - start
// modes: here modes 1 and 2 become 2{9} and 0.
TEST(NoisyFockState, SetSlice) {
  const NoisyFockState s("|{1},{2},{3}>");
  EXPECT_EQ(s.set_slice(NoisyFockState("|2{9},0>"), 1, 3).to_str(), "|{1},2{9},0>");
  EXPECT_THROW_MSG(s.set_slice(NoisyFockState("|{9}>"), 0, 2), std::invalid_argument,
                   "invalid NoisyFockState to replace in slice");
  // An inverted range is empty: only a 0-mode state fits, and nothing is duplicated.
  EXPECT_EQ(s.set_slice(NoisyFockState(), 2, 1), s);
  EXPECT_THROW_MSG(s.set_slice(NoisyFockState("|{9}>"), 2, 1), std::invalid_argument,
                   "invalid NoisyFockState to replace in slice");
}

// Duplicate indices count once and their order does not matter; with 4 modes, index 4 is out of
// bounds.
TEST(NoisyFockState, RemoveModes) {
  const NoisyFockState s("|{1},{2},{3},{4}>");
  EXPECT_EQ(s.remove_modes({}), s);
  EXPECT_EQ(s.remove_modes({1, 2, 1}), s.remove_modes({1, 2}));
  EXPECT_EQ(s.remove_modes({2, 1}).to_str(), "|{1},{4}>");
  EXPECT_THROW_MSG(s.remove_modes({4}), std::runtime_error, "Mode index to remove out of bound");
}

// Equality compares photon counts and per-mode tag multisets, so tag order in the text is
// irrelevant, but {0}{1} differs from 2{0}.
TEST(NoisyFockState, EqualityAndHash) {
  const NoisyFockState a("|{0}{1},{0}>");
  EXPECT_NE(a, NoisyFockState("|2{0},{0}>"));
  EXPECT_EQ(a, NoisyFockState("|{1}{0},{0}>"));
  EXPECT_EQ(a.hash(), NoisyFockState("|{1}{0},{0}>").hash());
  // Boost's byte-range hash of the tags seeded with the FockState hash, computed independently.
  EXPECT_EQ(a.hash(), 0xfe8c5d6712a3c1eaULL);
  // The vacuum's value is pinned the same way, and it differs from the hash of the perfect
  // FockState with the same counts.
  EXPECT_EQ(NoisyFockState(fs({0, 0})).hash(), 0x8f0ed1e0e5ba9073ULL);
  EXPECT_NE(NoisyFockState(fs({0, 0})).hash(), fs({0, 0}).hash());
}

// Assigning a new state to a leaves the copy b with its own tags, and moving a hands its tags to
// moved.
TEST(NoisyFockState, CopiesAreDeep) {
  NoisyFockState a("|{3},2{1}>");
  const NoisyFockState b = a;
  a = NoisyFockState("|{0}>");
  EXPECT_EQ(b.to_str(), "|{3},2{1}>");
  NoisyFockState moved = std::move(a);
  EXPECT_EQ(moved.to_str(), "|{0}>");
}

// Printing then parsing gives the same state back, for random states within the limits.
TEST(NoisyFockState, PrintParseRoundTrip) {
  // The fixed seed gives the same 500 states on every run; SCOPED_TRACE reports the printed text
  // of a failing one.
  std::mt19937 rng(137);
  for (int trial = 0; trial < 500; ++trial) {
    const int m = std::uniform_int_distribution<int>(1, 8)(rng);
    const int n = std::uniform_int_distribution<int>(0, 12)(rng);
    const int tag_range = trial % 2 ? 3 : 255;  // small ranges make runs of equal tags
    std::vector<int> counts(static_cast<std::size_t>(m), 0);
    std::vector<unsigned char> tags;
    // Each photon lands in a random mode and gets a random tag. The list is passed unsorted with
    // the flag false, so the constructor sorts it per mode.
    for (int p = 0; p < n; ++p) {
      ++counts[std::uniform_int_distribution<std::size_t>(0, static_cast<std::size_t>(m) - 1)(rng)];
      tags.push_back(static_cast<unsigned char>(std::uniform_int_distribution<int>(0, tag_range)(rng)));
    }
    const NoisyFockState s(FockState(counts), tags, false);
    const std::string text = s.to_str();
    SCOPED_TRACE(text);
    // With n = 0 the text is a vacuum, which the parser accepts.
    EXPECT_EQ(NoisyFockState(text.c_str()), s);
    // The counts-only text parses as a perfect FockState equal to the photon layout.
    EXPECT_EQ(fock_state_from_text(s.to_str(false).c_str()), s.state());
    // Merging the perfect parts back gives the photons of the state.
    FockState merged(m);
    // Starting from an m-mode FockState lets every part merge. Since separate_state splits the
    // photons by tag, adding the parts back restores the counts.
    for (const FockState& part : s.separate_state()) merged = merged.merge(part);
    EXPECT_EQ(merged, s.state());
  }
}

}  // namespace
