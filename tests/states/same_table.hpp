#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "states/basic_state_distribution.hpp"

/// The two tables are the same to the bit: entries, probabilities, bucket count and iteration
/// order (what inserting the same entries in the same order gives), every key owning its code.
inline void expect_same_table(const BasicStateDistribution& got, const BasicStateDistribution& want) {
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got.bucket_count(), want.bucket_count());
  auto g = got.begin();
  std::size_t position = 0;
  for (auto w = want.begin(); w != want.end(); ++w, ++g, ++position) {
    ASSERT_EQ(g->first, w->first) << "position " << position;
    ASSERT_EQ(g->second, w->second) << "position " << position;
    ASSERT_FALSE(g->first.code().is_view()) << "keys own their codes";
  }
}
