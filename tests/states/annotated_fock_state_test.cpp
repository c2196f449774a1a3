/*
 * Tests AnnotatedFockState, a Fock state whose modes hold runs of photons that share one
 * annotation, with the photons left over printed as a bare count. A state can be built from counts
 * plus per-mode annotation texts, from text, or from a NoisyFockState, where tags become "_"
 * annotations. The tests check how runs are ordered when printed, what equality and hashing
 * compare, and how merge, tensor product, power, slices, mode removal and annotation injection
 * carry the runs along. They also check copy semantics and the formatting specs.
 */
#include <fmt/format.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "states/annotated_fock_state.hpp"
#include "states/basic_state_parser.hpp"
#include "states/noisy_fock_state.hpp"
#include "test_util.hpp"

namespace {

using Texts = std::map<int, std::vector<std::string>>;

AnnotatedFockState afs(const char* text) { return AnnotatedFockState(text); }

std::vector<std::string> texts_of(const std::vector<Annotation>& annotations) {
  std::vector<std::string> texts;
  for (const Annotation& a : annotations) texts.push_back(a.to_str());
  return texts;
}

TEST(AnnotatedFockState, FromCountsAndTexts) {
  // Texts maps a mode index to at most as many texts as that mode has photons. Photon indices run
  // through the modes in order, and within a mode through the runs sorted by text, so photon 1 is
  // P:D.
  const AnnotatedFockState s({1, 0, 2}, Texts{{0, {"P:H"}}, {2, {"P:V", "P:D"}}});
  EXPECT_EQ(s.to_str(), "|{P:H},0,{P:D}{P:V}>");
  EXPECT_EQ(s.to_str(false), "|1,0,2>");
  EXPECT_EQ(s.get_photon_annotation(0).to_str(), "P:H");
  EXPECT_EQ(s.get_photon_annotation(1).to_str(), "P:D");
  EXPECT_EQ(s.get_photon_annotation(2).to_str(), "P:V");
  EXPECT_TRUE(s.has_annotations());
  EXPECT_TRUE(s.has_polarization());
  EXPECT_EQ(s.clear_annotations(), FockState(std::vector<int>{1, 0, 2}));

  // Three texts for a mode of two photons are rejected.
  EXPECT_THROW_MSG(AnnotatedFockState({1, 0, 2}, Texts{{2, {"P:V", "P:D", "P:H"}}}), std::invalid_argument,
                   "invalid mode annotations");
  // Mode indices past either end are rejected.
  EXPECT_THROW_MSG(AnnotatedFockState({1, 0, 2}, Texts{{3, {"P:V"}}}), std::invalid_argument, "invalid mode index");
  EXPECT_THROW_MSG(AnnotatedFockState({1, 0, 2}, Texts{{-1, {"P:V"}}}), std::invalid_argument, "invalid mode index");
  // The texts of a mode are read before its index is checked.
  EXPECT_THROW_MSG(AnnotatedFockState({1}, Texts{{3, {"P:h"}}}), std::invalid_argument,
                   "invalid annotation (unknown polarization value: h)");
}

TEST(AnnotatedFockState, EqualAnnotationsFormOneRun) {
  const AnnotatedFockState two({2}, Texts{{0, {"P:H", "P:H"}}});
  // Two equal texts join into one run with a count of 2.
  EXPECT_EQ(two.to_str(), "|2{P:H}>");
  const AnnotatedFockState one({2}, Texts{{0, {"P:H"}}});
  // With fewer texts than photons, the rest are unannotated; they print as the bare count 1 and
  // read back as the empty annotation.
  EXPECT_EQ(one.to_str(), "|{P:H}1>");
  EXPECT_EQ(texts_of(one.get_mode_annotations(0)), (std::vector<std::string>{"P:H", ""}));
  EXPECT_EQ(one.get_photon_annotation(1).to_str(), "");
  EXPECT_NE(one, two);
}

TEST(AnnotatedFockState, FailedModeAnnotationsLeaveAnEmptyEntry) {
  AnnotatedFockState s({1, 0}, Texts{{0, {"P:H"}}});
  EXPECT_THROW_MSG(s.set_mode_annotations(0, {Annotation("P:H"), Annotation("P:V")}), std::invalid_argument,
                   "invalid mode annotations");
  // The failed call leaves mode 0 with an entry that holds no runs, so the state still has
  // annotations but prints like a plain state.
  EXPECT_TRUE(s.has_annotations());
  EXPECT_EQ(s.to_str(), "|1,0>");
}

TEST(AnnotatedFockState, FromText) {
  EXPECT_EQ(afs("|{P:H},2{P:V}1>").to_str(), "|{P:H},2{P:V}1>");
  // The runs are printed sorted by text, whatever order the input text had.
  EXPECT_EQ(afs("|{P:V}{P:H}>").to_str(), "|{P:H}{P:V}>");
  const AnnotatedFockState vacuum = afs("|0,0>");
  EXPECT_EQ(vacuum.m(), 2);
  EXPECT_EQ(vacuum.n(), 0);
  EXPECT_FALSE(vacuum.has_annotations());
  // Text without any annotation, and noisy tag text, are refused with a runtime_error rather than
  // parsed.
  for (const char* text : {"|1,0>", "|{0},{P:H}>"})
    EXPECT_THROW_MSG(afs(text), std::runtime_error,
                     "Cannot initialise annotated FockState from simple or noisy Fock state.");
  EXPECT_THROW_MSG(afs("|{P:X1}>"), std::invalid_argument, "invalid annotation (the value is invalid: X1)");
  EXPECT_THROW(afs("|{P:H}"), std::invalid_argument);
}

TEST(AnnotatedFockState, FromNoisyState) {
  const AnnotatedFockState s(NoisyFockState("|{0}{1},{1}>"));
  // Each tag n becomes the annotation _:n on its photon.
  EXPECT_EQ(s.to_str(), "|{_:0}{_:1},{_:1}>");
  // Photon 1 is the tag-1 photon of mode 0, and its "_" value reads back as 1 + 0i.
  EXPECT_EQ(s.get_photon_annotation(1).get("_", {-1, -1}), std::complex<float>(1, 0));
  EXPECT_FALSE(s.has_polarization());
  EXPECT_FALSE(AnnotatedFockState(NoisyFockState("|0,0>")).has_annotations());
}

// Tags 2 and 10 convert to runs in tag order, which is not the text order of set_mode_annotations.
TEST(AnnotatedFockState, HashIgnoresRunOrderAsEqualityDoes) {
  const AnnotatedFockState converted(NoisyFockState("|{2}{10}>"));
  const AnnotatedFockState built({2}, Texts{{0, {"_:2", "_:10"}}});
  EXPECT_EQ(converted.to_str(), "|{_:2}{_:10}>");
  EXPECT_EQ(built.to_str(), "|{_:10}{_:2}>");
  EXPECT_EQ(converted, built);
  EXPECT_EQ(converted.hash(), built.hash());
  // std::hash gives the same value as hash().
  EXPECT_EQ(std::hash<AnnotatedFockState>()(converted), built.hash());
}

TEST(AnnotatedFockState, EqualityComparesRunsOfEachMode) {
  const AnnotatedFockState one({2, 0}, Texts{{0, {"a:1"}}});
  const AnnotatedFockState both({2, 0}, Texts{{0, {"a:1", "b:1"}}});
  EXPECT_NE(one, both);
  EXPECT_NE(both, one);
  // The order of the Texts map does not matter, but the mode that a run sits in does.
  EXPECT_EQ(afs("|{a:1},{b:1}>"), AnnotatedFockState({1, 1}, Texts{{1, {"b:1"}}, {0, {"a:1"}}}));
  EXPECT_NE(afs("|{a:1},{b:1}>"), afs("|{b:1},{a:1}>"));

  // An entry without runs prints like no entry, but still counts.
  const AnnotatedFockState empty_entry({1, 0}, Texts{{0, {}}});
  const AnnotatedFockState plain(std::vector<int>{1, 0});
  EXPECT_TRUE(empty_entry.has_annotations());
  EXPECT_EQ(empty_entry.to_str(), plain.to_str());
  EXPECT_NE(empty_entry, plain);
  EXPECT_NE(empty_entry.hash(), plain.hash());
}

TEST(AnnotatedFockState, InjectAnnotation) {
  AnnotatedFockState s({1, 0, 2}, Texts{{0, {"a:1"}}});
  s.inject_annotation(Annotation("P:H"));
  // Injection overwrites every photon's annotation, the existing a:1 and the unannotated ones
  // alike, so mode 2 becomes a run of two P:H.
  EXPECT_EQ(s.to_str(), "|{P:H},0,2{P:H}>");
  EXPECT_EQ(s, AnnotatedFockState({1, 0, 2}, Texts{{0, {"P:H"}}, {2, {"P:H", "P:H"}}}));
  AnnotatedFockState vacuum(3);
  vacuum.inject_annotation(Annotation("P:H"));
  // A vacuum has no photons to annotate, so no annotations appear.
  EXPECT_FALSE(vacuum.has_annotations());
}

TEST(AnnotatedFockState, Merge) {
  EXPECT_EQ(afs("|{P:H},0>").merge(afs("|{P:V},1>")).to_str(), "|{P:H}{P:V},1>");
  // Equal runs add their counts instead of standing side by side.
  EXPECT_EQ(afs("|{P:H},0>").merge(afs("|{P:H},0>")).to_str(), "|2{P:H},0>");
  // Unannotated photons add to the bare count.
  EXPECT_EQ(afs("|{P:V}1,0>").merge(AnnotatedFockState(std::vector<int>{1, 1})).to_str(), "|{P:V}2,1>");
  // A new run goes before the first run whose text is greater.
  EXPECT_EQ(afs("|{a:1}{c:1}>").merge(afs("|{b:1}>")).to_str(), "|{a:1}{b:1}{c:1}>");
  EXPECT_THROW_MSG(afs("|{P:H},0>").merge(afs("|{P:H},0,0>")), std::runtime_error,
                   "Cannot merge fock states of different length");
}

// a:-0 and a:0 print apart but compare equal: the merged photon must be counted once.
TEST(AnnotatedFockState, MergeAddsToOneRunOnly) {
  const AnnotatedFockState signed_zeros({2}, Texts{{0, {"a:0", "a:-0"}}});
  EXPECT_EQ(signed_zeros.to_str(), "|{a:-0}{a:0}>");
  const AnnotatedFockState merged = signed_zeros.merge(afs("|{a:0}>"));
  EXPECT_EQ(merged.n(), 3);
  // The added a:0 joins the a:-0 run, the first run that compares equal to it, so no third run
  // appears.
  EXPECT_EQ(merged.to_str(), "|2{a:-0}{a:0}>");
  int annotated = 0;
  // The counts of the mode's runs add up to all 3 photons, which shows the merged photon was
  // counted in one run only.
  for (const auto& [count, annotation] : *merged.mode_runs(0)) annotated += count;
  EXPECT_EQ(annotated, 3);
}

TEST(AnnotatedFockState, TensorProductAndPower) {
  // The product concatenates the modes of both states, and their runs with them.
  EXPECT_EQ((afs("|{P:H},0>") * afs("|0,{P:V}>")).to_str(), "|{P:H},0,0,{P:V}>");
  EXPECT_EQ(afs("|{P:H}>").pow(2).to_str(), "|{P:H},{P:H}>");
  EXPECT_EQ(afs("|{a:1},1>").pow(3).to_str(), "|{a:1},1,{a:1},1,{a:1},1>");
  const AnnotatedFockState none = afs("|{P:H}>").pow(0);
  // A power of 0 gives a state with no modes and no annotations.
  EXPECT_EQ(none.m(), 0);
  EXPECT_FALSE(none.has_annotations());
  AnnotatedFockState self = afs("|{a:1},0>");
  // Multiplying a state by itself must read both operands before it writes.
  self *= self;
  EXPECT_EQ(self.to_str(), "|{a:1},0,{a:1},0>");
}

TEST(AnnotatedFockState, Slices) {
  const AnnotatedFockState abc = afs("|{a:1},{b:1},{c:1}>");
  // The arguments are start, end and step; end is exclusive.
  EXPECT_EQ(abc.slice(1, 3, 1).to_str(), "|{b:1},{c:1}>");
  EXPECT_EQ(abc.slice(0, 3, 2).to_str(), "|{a:1},{c:1}>");
  // A negative start counts back from the end, so -2 on three modes means mode 1.
  EXPECT_EQ(abc.slice(-2, 3, 1).to_str(), "|{b:1},{c:1}>");
  const AnnotatedFockState empty_slice = afs("|{a:1},0,0>").slice(1, 3, 1);
  EXPECT_EQ(empty_slice.to_str(), "|0,0>");
  // A slice that holds no annotated photon carries no annotations at all.
  EXPECT_FALSE(empty_slice.has_annotations());
  EXPECT_THROW_MSG(abc.slice(0, 3, 0), std::invalid_argument, "slice step must be at least 1");

  EXPECT_EQ(afs("|{a:1},0,{c:1}>").set_slice(afs("|{b:1}>"), 1, 2).to_str(), "|{a:1},{b:1},{c:1}>");
  // The replacement must have exactly end - start modes.
  EXPECT_THROW_MSG(afs("|{a:1},0,{c:1}>").set_slice(afs("|{b:1},0>"), 1, 2), std::invalid_argument,
                   "invalid FockState to replace in slice");
  const AnnotatedFockState cleared = afs("|0,{a:1}>").set_slice(AnnotatedFockState(std::vector<int>{0}), 1, 2);
  EXPECT_EQ(cleared.to_str(), "|0,0>");
  // Replacing the annotated mode with a plain one removes the last annotation.
  EXPECT_FALSE(cleared.has_annotations());
}

// start > end is an empty section: only a state of 0 modes fits, and nothing changes.
TEST(AnnotatedFockState, SetSliceOnAnInvertedSectionInsertsNothing) {
  const AnnotatedFockState s = afs("|{a:1},0,{c:1}>");
  EXPECT_EQ(s.set_slice(AnnotatedFockState(), 2, 1), s);
  EXPECT_EQ(s.set_slice(AnnotatedFockState(), 2, 1).to_str(), "|{a:1},0,{c:1}>");
  EXPECT_THROW_MSG(s.set_slice(afs("|{b:1}>"), 2, 1), std::invalid_argument, "invalid FockState to replace in slice");
}

TEST(AnnotatedFockState, RemoveModes) {
  const AnnotatedFockState abc = afs("|{a:1},{b:1},{c:1}>");
  const AnnotatedFockState bc = abc.remove_modes({0});
  EXPECT_EQ(bc.to_str(), "|{b:1},{c:1}>");
  EXPECT_EQ(bc.get_photon_annotation(0).to_str(), "b:1");
  // A duplicated index removes that mode once.
  EXPECT_EQ(abc.remove_modes({1, 1}).to_str(), "|{a:1},{c:1}>");
  EXPECT_EQ(abc.remove_modes({}), abc);
  // An index past the last mode throws runtime_error rather than out_of_range.
  EXPECT_THROW_MSG(abc.remove_modes({3}), std::runtime_error, "Mode index to remove out of bound");
}

TEST(AnnotatedFockState, QueriesForwardTheirErrors) {
  const AnnotatedFockState s = afs("|{P:H},2>");
  EXPECT_EQ(s[1], 2);
  // mode2photon gives the index of the mode's first photon: mode 0 holds one photon, so mode 1
  // starts at photon 1.
  EXPECT_EQ(s.mode2photon(1), 1);
  // prodnfact is the product of the factorials of the counts, 1! * 2! = 2.
  EXPECT_EQ(s.prodnfact(), 2.0);
  // Threshold detection caps each mode's count at 1.
  EXPECT_EQ(s.threshold_detection(), FockState(std::vector<int>{1, 1}));
  EXPECT_THROW_MSG(s.get_photon_annotation(3), std::out_of_range, "photon index out of range");
  EXPECT_THROW_MSG(s.get_mode_annotations(2), std::out_of_range, "invalid mode");
}

TEST(AnnotatedFockState, CopiesAreDeep) {
  AnnotatedFockState original = afs("|{a:1},1>");
  const AnnotatedFockState copy(original);
  original.inject_annotation(Annotation("b:2"));
  // Injecting into the original must leave the copy unchanged.
  EXPECT_EQ(copy.to_str(), "|{a:1},1>");
  AnnotatedFockState assigned;
  assigned = original;
  original = copy;
  EXPECT_EQ(assigned.to_str(), "|{b:2},{b:2}>");
  const AnnotatedFockState& alias = assigned;
  // Assigning a state to itself through a reference keeps its contents.
  assigned = alias;
  EXPECT_EQ(assigned.to_str(), "|{b:2},{b:2}>");
}

TEST(AnnotatedFockState, FormatSpecs) {
  const AnnotatedFockState s = afs("|{P:H},2{P:V}1>");
  // The h spec drops the annotations and prints only the counts, 1 and 3.
  EXPECT_EQ(fmt::format("{:h}", s), "|1,3>");
  // An unknown spec throws format_error, and the message names the rest of the spec.
  EXPECT_THROW_MSG((void)fmt::format(fmt::runtime("{:hh}"), s), fmt::format_error, "invalid format for FockState hh}");
  EXPECT_THROW_MSG((void)fmt::format(fmt::runtime("{:x} tail"), s), fmt::format_error,
                   "invalid format for FockState x} tail");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "|{P:H},2{P:V}1>");
  EXPECT_EQ(AnnotatedFockState().to_str(), "|>");
}

}  // namespace
