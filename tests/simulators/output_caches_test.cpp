// Output caches and the depth-first merges of the strong simulator.
#include "simulators/output_caches.hpp"

#include <cstddef>
#include <random>
#include <stdexcept>
#include <vector>

#include "runtime/memory.hpp"
#include "test_util.hpp"

namespace {

using simulators::details::ListMergeValue;
using simulators::details::listMerge;
using simulators::details::MapCache;
using simulators::details::MapMergeRef;
using simulators::details::mapMerge;
using simulators::details::OutputGrowthWatch;
using simulators::details::OutputIndex;
using simulators::details::OutputPositions;
using simulators::details::VectorCache;

// Wraps per-mode photon counts in a FockState.
FockState fs(const std::vector<int>& counts) { return FockState(counts); }

// ([|1,0>, |0,1>], [0.5, 0.5]) and ([|1,0>], [1.0]).
std::vector<ListMergeValue> two_lists() {
  // Merged with no pruning, these give |2,0> with weight 0.5·1.0 = 0.5 and |1,1> with weight
  // 0.5·1.0 = 0.5.
  return {{{fs({1, 0}), fs({0, 1})}, {0.5, 0.5}}, {{fs({1, 0})}, {1.0}}};
}

struct PruneCase {
  const char* name;
  double t;
  BasicStateDistribution expected;
};

class ListMergePruning : public testing::TestWithParam<PruneCase> {};

// With the two lists, t = 0.5 keeps both 0.5 branches because a weight equal to t passes. At t =
// 0.6 the first level is already below t, so nothing is left.
TEST_P(ListMergePruning, KeepsBranchesAtOrAboveTheThreshold) {
  EXPECT_EQ(listMerge(two_lists(), GetParam().t), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, ListMergePruning,
                         testing::Values(PruneCase{"below", 0.1, {{fs({2, 0}), 0.5}, {fs({1, 1}), 0.5}}},
                                         PruneCase{"equal", 0.5, {{fs({2, 0}), 0.5}, {fs({1, 1}), 0.5}}},
                                         PruneCase{"above", 0.6, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ListMerge, CoincidingBranchesAddUpAndEmptyListsGiveNothing) {
  std::vector<ListMergeValue> lists{{{fs({1, 0}), fs({0, 1})}, {0.5, 0.5}}, {{fs({0, 1}), fs({1, 0})}, {0.5, 0.5}}};
  const BasicStateDistribution d = listMerge(lists, 0);
  // Each pair weighs 0.25. |1,0>+|0,1> and |0,1>+|1,0> both land on |1,1>, so |1,1> sums to 0.5.
  EXPECT_EQ(d, (BasicStateDistribution{{fs({1, 1}), 0.5}, {fs({0, 2}), 0.25}, {fs({2, 0}), 0.25}}));

  EXPECT_TRUE(listMerge(std::vector<ListMergeValue>{}, 0).empty());
  // A list that has a state but no probabilities offers no choice, so no branch survives the
  // merge.
  lists.push_back({{fs({1, 0})}, {}});
  EXPECT_TRUE(listMerge(lists, 0).empty());
}

TEST(ListMerge, ProductOfThreeDistributionsSumsToOne) {
  const std::vector<ListMergeValue> lists{{{fs({1, 0, 0}), fs({0, 0, 1})}, {0.25, 0.75}},
                                          {{fs({0, 1, 0}), fs({1, 0, 0})}, {0.4, 0.6}},
                                          {{fs({0, 0, 1})}, {1.0}}};
  double total = 0;
  for (const auto& [s, p] : listMerge(lists, 0)) {
    EXPECT_EQ(s.n(), 3);
    total += p;
  }
  // Each list sums to one, so the full product does as well, and every merged state holds one
  // photon per list.
  EXPECT_DOUBLE_EQ(total, 1.0);
}

// Every choice of one entry per list whose running products all reach t, summed per merged state.
BasicStateDistribution brute_force(const std::vector<ListMergeValue>& lists, double t) {
  // Needs at least one list and an entry in every list, because the first choice is read before
  // anything is checked.
  BasicStateDistribution out;
  std::vector<std::size_t> choice(lists.size(), 0);
  while (true) {
    FockState s = lists[0].first[choice[0]];
    double w = lists[0].second[choice[0]];
    // A branch is kept while its running product is at least t. Once one level falls short, the
    // later levels are not multiplied in.
    bool kept = !(t > w);
    for (std::size_t i = 1; i < lists.size() && kept; ++i) {
      s = s.merge(lists[i].first[choice[i]]);
      w *= lists[i].second[choice[i]];
      kept = !(t > w);
    }
    if (kept) out[s] += w;
    // Odometer step: the last index is bumped, and each index that wraps to zero carries into the
    // one before it. When the carry runs past the first list, i wraps to the maximum size_t value
    // and every combination has been seen.
    std::size_t i = lists.size();
    while (i-- > 0 && ++choice[i] == lists[i].first.size()) choice[i] = 0;
    if (i == static_cast<std::size_t>(-1)) return out;
  }
}

TEST(ListMerge, CuttingBranchesEarlyKeepsExactlyTheLeavesAboveTheThreshold) {
  // The fixed seed makes the 50 random trials the same on every run.
  std::mt19937 gen(137);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<ListMergeValue> lists;
    for (int level = 0; level < 3; ++level) {
      ListMergeValue list;
      for (int mode = 0; mode < 3; ++mode) {
        std::vector<int> counts(3, 0);
        counts[mode] = 1;
        list.first.push_back(FockState(counts));
        list.second.push_back(unit(gen));
      }
      lists.push_back(std::move(list));
    }
    // t is drawn from [0, 0.2), so pruning ranges from none to cutting many of the 27 leaves.
    const double t = unit(gen) * 0.2;
    const BasicStateDistribution expected = brute_force(lists, t);
    const BasicStateDistribution merged = listMerge(lists, t);
    ASSERT_EQ(merged.size(), expected.size()) << trial;
    // The tolerance leaves room for rounding when the sums are added in a different order.
    for (const auto& [state, p] : expected) EXPECT_NEAR(merged.at(state), p, 1e-15) << trial;
  }
}

TEST(VectorCache, FetchesOncePerKeyAndMergesWithThePruneScaledByP) {
  VectorCache cache;
  cache.threshold = 0.05;
  int fetched = 0;
  const auto fetch = [&fetched] {
    ++fetched;
    return std::vector<FockState>{fs({1, 0}), fs({0, 1})};
  };
  cache.set_output_states(1, 1, fetch);
  // The second call uses the same key, so the cached states are reused and fetch is not called
  // again.
  cache.set_output_states(1, 1, fetch);
  EXPECT_EQ(fetched, 1);
  cache.add_result(1, fs({1, 0}), 1.0, {0.5, 0.5});
  cache.add_result(1, fs({0, 1}), 1.0, {0.9, 0.1});

  const std::vector<VectorCache::merge_list_t> lists{cache.merge_entry(1, fs({1, 0})), cache.merge_entry(1, fs({0, 1}))};
  // threshold / p = 0.5: the first level passes (0.5 >= 0.5), the products of the second do not.
  EXPECT_EQ(cache.merge(lists, 0.1), (BasicStateDistribution{}));
  // With p = 1 the limit is 0.05. The products are 0.5·0.9 = 0.45, 0.5·0.1 = 0.05, 0.5·0.9 = 0.45
  // and 0.5·0.1 = 0.05, and all reach 0.05. The two |1,1> products add up to 0.5.
  EXPECT_EQ(cache.merge(lists, 1.0),
            (BasicStateDistribution{{fs({2, 0}), 0.45}, {fs({1, 1}), 0.05 + 0.45}, {fs({0, 2}), 0.05}}));
  // With p = 0 no branch reaches the scaled limit, so the result is empty.
  EXPECT_TRUE(cache.merge(lists, 0.0).empty());
}

TEST(VectorCache, RefusesProbabilitiesThatDoNotMatchTheOutputStates) {
  VectorCache cache;
  cache.set_output_states(1, 1, [] { return std::vector<FockState>{fs({1, 0}), fs({0, 1})}; });
  EXPECT_THROW_MSG(cache.add_result(1, fs({1, 0}), 1.0, {1.0}), std::invalid_argument,
                   "Output cache: 1 probabilities given for 2 output states");
  // Key 2 never got output states, so any number of probabilities is refused.
  EXPECT_THROW_MSG(cache.add_result(2, fs({1, 1}), 1.0, {1.0}), std::invalid_argument,
                   "Output cache: 1 probabilities given for 0 output states");
}

TEST(MapCache, GroupsOfOneKeyShareTheIndex) {
  MapCache cache;
  cache.threshold = 0.1;
  const std::vector<FockState> outputs{fs({2, 0}), fs({1, 1}), fs({0, 2})};
  cache.set_output_states(2, 2, [&] { return outputs; });
  // Limit 0.1: the 0.0 for |1,1> is dropped. The kept outputs take positions in the order they are
  // kept, so |2,0> gets 0 and |0,2> gets 1.
  cache.add_result(2, fs({1, 1}), 1.0, {0.5, 0.0, 0.5});
  cache.add_result(2, fs({2, 0}), 0.5, {0.25, 0.5, 0.25});

  // The index and positions are looked up by the same two arguments given to set_output_states,
  // and every group under them shares one index.
  const OutputIndex& index = cache.output_index.at(2).at(2);
  EXPECT_EQ(index.size(), 3u);
  EXPECT_EQ(index.at(fs({2, 0})), 0u);
  EXPECT_EQ(index.at(fs({0, 2})), 1u);
  EXPECT_EQ(index.at(fs({1, 1})), 2u);
  const auto& positions = cache.output_positions.at(2).at(2);
  ASSERT_EQ(positions.size(), 3u);
  EXPECT_EQ(*positions[0], fs({2, 0}));
  EXPECT_EQ(*positions[1], fs({0, 2}));
  EXPECT_EQ(*positions[2], fs({1, 1}));
  EXPECT_EQ(cache.results.at(2).at(fs({1, 1})), (std::vector<double>{0.5, 0.5}));
  // Limit 0.1 / 0.5 = 0.2: every output of the second group is kept, the new one appended.
  EXPECT_EQ(cache.results.at(2).at(fs({2, 0})), (std::vector<double>{0.25, 0.25, 0.5}));

  // A single list merges to its stored vector, with each entry mapped back to its state through
  // the shared positions.
  const std::vector<MapMergeRef> lists{cache.merge_entry(2, fs({2, 0}))};
  EXPECT_EQ(cache.merge(lists, 1.0),
            (BasicStateDistribution{{fs({2, 0}), 0.25}, {fs({0, 2}), 0.25}, {fs({1, 1}), 0.5}}));
}

TEST(MapCache, DropsOutputsBelowTheBoundAndStoresNothingForAZeroBound) {
  MapCache cache;
  cache.threshold = 0.1;
  cache.set_output_states(1, 1, [] { return std::vector<FockState>{fs({1, 0}), fs({0, 1})}; });
  // 0.05 falls below the limit 0.1, so only 0.95 is stored.
  cache.add_result(1, fs({1, 0}), 1.0, {0.95, 0.05});
  EXPECT_EQ(cache.results.at(1).at(fs({1, 0})), (std::vector<double>{0.95}));
  // With p = 0 no output passes, and no entry is created for this group.
  cache.add_result(1, fs({0, 1}), 0.0, {0.5, 0.5});
  EXPECT_FALSE(cache.results.at(1).contains(fs({0, 1})));
  // A group that stored nothing merges to nothing.
  EXPECT_TRUE(cache.merge({cache.merge_entry(1, fs({0, 1}))}, 1.0).empty());
}

TEST(MapCache, KeepsNoRoomForTheOutputsAGroupDropped) {
  // Every group's vector stays for the whole run: one double per kept output, not one per output.
  MapCache cache;
  cache.threshold = 0.1;
  std::vector<FockState> outputs;
  std::vector<double> probabilities;
  // Increment walks all 120 placements of 3 photons in 8 modes. The first two get 0.4 each, and
  // the other 118 share 0.2, each about 0.0017 and well below the limit.
  FockState s(8, 3);
  do {
    outputs.push_back(s);
    probabilities.push_back(outputs.size() <= 2 ? 0.4 : 0.2 / 118);
  } while (s.increment());
  ASSERT_EQ(outputs.size(), 120u);
  cache.set_output_states(3, 3, [&] { return outputs; });
  cache.add_result(3, outputs[0], 1.0, probabilities);
  const std::vector<double>& kept = cache.results.at(3).at(outputs[0]);
  EXPECT_EQ(kept, (std::vector<double>{0.4, 0.4}));
  // Capacity two shows that no room was reserved for the 118 dropped outputs.
  EXPECT_EQ(kept.capacity(), 2u);
}

TEST(MapCache, IndexBucketsAreCountedAsReservingMakesThem) {
  for (const std::size_t states : {1ul, 10ul, 1000ul, 123457ul, 4000000ul}) {
    OutputIndex index;
    index.reserve(states);
    // index_bucket_bytes has to predict the bucket array that reserve actually allocates, one
    // pointer per bucket, up to four million states.
    EXPECT_EQ(simulators::details::index_bucket_bytes(static_cast<double>(states)),
              static_cast<double>(index.bucket_count() * sizeof(void*)))
        << states;
  }
}

TEST(MapCache, RefetchesOnlyForANewKeyOrAfterClearing) {
  MapCache cache;
  int fetched = 0;
  const auto fetch = [&fetched] {
    ++fetched;
    return std::vector<FockState>{fs({1, 0}), fs({0, 1})};
  };
  cache.set_output_states(1, 1, fetch);
  cache.set_output_states(1, 1, fetch);
  EXPECT_EQ(fetched, 1);
  // After clearing, even a key seen before is fetched again.
  cache.clear_internal_cache();
  cache.set_output_states(1, 1, fetch);
  EXPECT_EQ(fetched, 2);
  cache.set_output_states(2, 1, fetch);
  EXPECT_EQ(fetched, 3);
  // Key 2 was given two output states, so three probabilities are refused.
  EXPECT_THROW_MSG(cache.add_result(2, fs({1, 0}), 1.0, {1.0, 0.0, 0.0}), std::invalid_argument,
                   "Output cache: 3 probabilities given for 2 output states");
}

TEST(MapMerge, PositionsBeyondAVectorAreAbsent) {
  const FockState first = fs({1, 0});
  const FockState second = fs({0, 1});
  const OutputPositions positions{&first, &second};
  const std::vector<double> short_vector{1.0};
  const std::vector<double> full{0.5, 0.5};
  // The short vector covers only the first position, so its list holds just |1,0>. Merging with
  // 0.5/0.5 gives |2,0> 0.5 and |1,1> 0.5.
  EXPECT_EQ(mapMerge({MapMergeRef{positions, short_vector, 1.0}, MapMergeRef{positions, full, 0.5}}, 0.0),
            (BasicStateDistribution{{fs({2, 0}), 0.5}, {fs({1, 1}), 0.5}}));
  const std::vector<double> empty;
  // An empty vector contributes no entry, so no product can form.
  EXPECT_TRUE(mapMerge({MapMergeRef{positions, full, 0.5}, MapMergeRef{positions, empty, 0.0}}, 0.0).empty());
}

// A table is looked at (watch_output_growth) from 4096 states on, at each quarter of the way from a
// power of two to the next, and at no size between; a watch made on a table of any size looks at
// the next such size first. Asked for more than any machine has beside, each look refuses, which
// shows where it was made.
TEST(OutputGrowthWatch, LooksAtEachQuarterFromOnePowerOfTwoToTheNext) {
  // 200·201/2 = 20100 distinct states, more than the 16385 the loop needs.
  std::vector<FockState> states;  // 2 photons in 200 modes: 20100 states
  for (int i = 0; i < 200; ++i)
    for (int j = i; j < 200; ++j) {
      std::vector<int> counts(200, 0);
      ++counts[i];
      ++counts[j];
      states.emplace_back(counts);
    }
  for (const std::size_t start : {std::size_t{0}, std::size_t{5000}}) {
    BasicStateDistribution outputs;
    for (std::size_t k = 0; k < start; ++k) outputs[states[k]] = 1.0;
    // The limit of 1e30 makes every look throw MemoryLimitError, which is how the test records
    // where each look happens.
    OutputGrowthWatch watch(outputs, 1e30);
    std::vector<std::size_t> looked;
    for (std::size_t k = start; k < 16385; ++k) {
      // Every state is new, so each step grows the table by exactly one entry.
      outputs[states[k]] += 1.0;
      try {
        watch.added(outputs);
      } catch (const MemoryLimitError&) {
        looked.push_back(outputs.size());
      }
    }
    std::vector<std::size_t> quarters{5120, 6144, 7168, 8192, 10240, 12288, 14336, 16384};
    // Starting at 5000, the first look is the next quarter step, 4096 + 1024 = 5120. Between 8192
    // and 16384 the steps are 2048 apart.
    if (start == 0) quarters.insert(quarters.begin(), 4096);
    EXPECT_EQ(looked, quarters) << start;
  }
}

}  // namespace
