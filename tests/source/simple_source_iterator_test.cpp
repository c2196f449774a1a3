/*
 * Tests the source's iterator table and the simple iterator built from it: the table lists
 * quality-count events with their probabilities, the largest probability and the physical
 * performance, for a photon count and a minimum. The iterator walks these events in table order,
 * each yielding a list of Fock-state groups and a probability, skips whole events below
 * prob_threshold, and supports prefix and postfix increments, jumps and an end test. Walks are
 * compared as formatted text so that groups which differ only in position show as equal strings.
 */
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "source/source.hpp"
#include "test_util.hpp"

namespace {

using Counts = SimpleSourceIterator::QualityCounts;
using Event = std::pair<std::vector<std::string>, double>;

// Every event of a walk, groups in text form.
std::vector<Event> walk(const SimpleSourceIterator& it) {
  std::vector<Event> out;
  // Prefix increments from begin to end; i->first is the event's list of groups and i->second its
  // probability.
  for (auto i = it.begin(); i != it.end(); ++i) {
    std::vector<std::string> groups;
    for (const FockState& g : i->first) groups.push_back(fmt::format("{}", g));
    out.emplace_back(std::move(groups), i->second);
  }
  return out;
}

FockState fs(std::vector<int> counts) { return FockState(counts); }

TEST(IteratorTable, LoneMainPhotonsAreMerged) {
  const Source s(1, 0, 0.81, 0, true);  // q0 = 0.9, q1 = 0.1, nothing lost
  const IteratorProbTable t = s._compute_iterator_prob_table(2, 0);
  EXPECT_EQ(t.events, (std::vector<Counts>{{2, 0, 0, 0}, {0, 2, 0, 0}}));
  ASSERT_EQ(t.probabilities.size(), 2u);
  EXPECT_NEAR(t.probabilities[0], 0.81, 1e-15);
  EXPECT_NEAR(t.probabilities[1], 0.01 + 2 * 0.09, 1e-15);  // (1,1,0,0) counts twice per assignment of its key
  // max_p is the largest table entry, and physical_perf is 1 because no photon can be lost.
  EXPECT_NEAR(t.max_p, 0.81, 1e-15);
  EXPECT_NEAR(t.physical_perf, 1, 1e-15);
}

TEST(IteratorTable, PerfectAndEmptyInputs) {
  const Source perfect(1, 0, 1, 0, true);
  EXPECT_EQ(perfect._compute_iterator_prob_table(3, 0).events, (std::vector<Counts>{{3, 0, 0, 0}}));
  // A single main photon lands in the second count, the merged key, rather than the first.
  EXPECT_EQ(perfect._compute_iterator_prob_table(1, 0).events, (std::vector<Counts>{{0, 1, 0, 0}}));
  const Source lossy(0.7, 0.1, 0.5, 0.3, false);
  const IteratorProbTable vacuum = lossy._compute_iterator_prob_table(0, 0);
  EXPECT_EQ(vacuum.events, (std::vector<Counts>{{0, 0, 0, 0}}));
  EXPECT_EQ(vacuum.probabilities, std::vector<double>{1.0});
  const IteratorProbTable none = lossy._compute_iterator_prob_table(0, 1);
  // A minimum of 1 with no photons cannot be met, so the table is empty and both totals are 0.
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(none.max_p, 0);
  EXPECT_EQ(none.physical_perf, 0);
}

TEST(IteratorWalk, HalfLossOnTwoModes) {
  const SimpleSourceIterator it = Source(1, 0, 1, 0.5, true).create_simple_iterator(fs({1, 1}), 0);
  const std::vector<Event> expected{
      {{"|1,1>"}, 0.25}, {{"|0,0>"}, 0.25}, {{"|1,0>", "|0,0>"}, 0.25}, {{"|0,1>", "|0,0>"}, 0.25}};
  // Each photon is lost with probability 0.5, giving four equal events; when one photon survives,
  // the walk yields its group followed by an empty group.
  EXPECT_EQ(walk(it), expected);
}

TEST(IteratorWalk, AssignmentsThatDifferByPositionOnlyRepeat) {
  const SimpleSourceIterator it = Source(1, 0, 1, 0.5, true).create_simple_iterator(fs({2}), 0);
  // The two single-loss assignments print the same, yet they stay as two separate events rather
  // than being merged.
  const std::vector<Event> expected{{{"|2>"}, 0.25}, {{"|0>"}, 0.25}, {{"|1>", "|0>"}, 0.25}, {{"|1>", "|0>"}, 0.25}};
  EXPECT_EQ(walk(it), expected);
}

TEST(IteratorWalk, ThresholdSkipsWholeEvents) {
  SimpleSourceIterator it = Source(1, 0, 0.81, 0, true).create_simple_iterator(fs({1, 1}), 0);
  it.prob_threshold = it.probabilities().back();  // the merged key's probability: an equal one is kept
  // With a threshold equal to the smallest probability every event is kept, so the last event is
  // still the split one.
  EXPECT_EQ(walk(it).back().first, (std::vector<std::string>{"|1,0>", "|0,1>", "|0,0>"}));
  it.prob_threshold = 0.2;
  // 0.2 keeps only the 0.81 event; 0.82 lies above max_p, so begin equals end.
  EXPECT_EQ(walk(it), (std::vector<Event>{{{"|1,1>"}, 0.81}}));
  it.prob_threshold = 0.82;
  EXPECT_TRUE(it.begin() == it.end());
}

TEST(IteratorWalk, NoiseDistinguishablePairsSplit) {
  // b g = 0.5 with no loss: every position delivers a pair; without signal distinguishability the
  // signal photon joins the main group and the extra one stays alone.
  const SimpleSourceIterator it = Source(1, 0.5, 1, 0, true).create_simple_iterator(fs({1, 1}), 0);
  // A single event with probability 1 in which the extra photons form their own group.
  EXPECT_EQ(walk(it), (std::vector<Event>{{{"|1,0>", "|0,1>", "|1,1>"}, 1.0}}));
  const SimpleSourceIterator together = Source(1, 0.5, 1, 0, false).create_simple_iterator(fs({1, 1}), 0);
  EXPECT_EQ(walk(together), (std::vector<Event>{{{"|2,2>"}, 1.0}}));
}

TEST(IteratorSteps, IncrementOperators) {
  const SimpleSourceIterator it = Source(1, 0, 1, 0.5, true).create_simple_iterator(fs({1, 1}), 0);
  auto a = it.begin();
  // Postfix increment returns the old position, which still points at the first event.
  const auto before = a++;
  EXPECT_EQ(fmt::format("{}", before->first.front()), "|1,1>");
  EXPECT_EQ(fmt::format("{}", a->first.front()), "|0,0>");
  EXPECT_FALSE(a == before);

  auto b = it.begin();
  b += 0;  // translates again without moving
  EXPECT_TRUE(b == it.begin());
  EXPECT_EQ(b->first, it.begin()->first);
  // Three steps from the start reach the fourth event of the half-loss walk.
  b += 3;
  EXPECT_EQ(fmt::format("{}", b->first.front()), "|0,1>");
  ++b;
  EXPECT_TRUE(b.is_end());
  EXPECT_TRUE(b == it.end());
  // Incrementing past the end keeps the iterator at the end.
  ++b;  // stays at the end
  EXPECT_TRUE(b.is_end());
}

TEST(IteratorWalk, PerfectSingleEvents) {
  const Source perfect(1, 0, 1, 0, true);
  EXPECT_EQ(walk(perfect.create_simple_iterator(fs({2, 0, 1}), 0)), (std::vector<Event>{{{"|2,0,1>"}, 1.0}}));
  // With one photon and one empty mode, the walk still adds an empty group after the main group.
  EXPECT_EQ(walk(perfect.create_simple_iterator(fs({0, 1}), 0)), (std::vector<Event>{{{"|0,1>", "|0,0>"}, 1.0}}));
  EXPECT_EQ(walk(perfect.create_simple_iterator(fs({0, 0}), 0)), (std::vector<Event>{{{"|0,0>"}, 1.0}}));
}

}  // namespace

TEST(IteratorTable, IsCountedExactlyBeforeItIsBuilt) {
  // The table is reserved from its count before the enumeration: a wrong count shows as spare room
  // or as a reallocation. Sources cover every quality missing in turn and both merge rules.
  const std::vector<Source> sources{Source(0.9, 0.1, 0.8, 0.2, false), Source(0.9, 0.1, 0.8, 0.2, true),
                                    Source(1, 0, 0.81, 0, true),        Source(1, 0.5, 1, 0, false),
                                    Source(1, 0, 1, 0.5, false),        Source(0.2, 0.05, 0.8, 0, true),
                                    Source(1, 0.2, 0, 0, false),        Source(1, 0.2, 0, 0, true)};
  for (const Source& s : sources) {
    // The counts include zero and values above every n, and the minimums include a negative value
    // and values above n, so empty and single-event tables are counted too.
    for (const int n : {0, 1, 2, 3, 7, 12}) {
      for (const int min : {-3, 0, 1, 2, 5, 9, 30}) {
        const IteratorProbTable t = s._compute_iterator_prob_table(n, min);
        // Capacity equal to size fails both when the reserve was too large and when the vector
        // grew past it.
        EXPECT_EQ(t.events.capacity(), t.events.size()) << n << " photons, min " << min;
        EXPECT_EQ(t.probabilities.capacity(), t.probabilities.size());
      }
    }
  }
}
