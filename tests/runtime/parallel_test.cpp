#include "runtime/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <ostream>
#include <system_error>
#include <vector>

namespace {

struct StartCase {
  std::size_t failing;  // the thread start made to fail, from 0
  bool fails;           // whether for_each_chunk reaches it
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << "start " << c.failing; }

class ForEachChunkStart : public ::testing::TestWithParam<StartCase> {};

// 16 chunks on 4 threads start 3 helpers: a refused start is the run's failure, and no chunk runs
// twice on the way.
TEST_P(ForEachChunkStart, ARefusedThreadStartIsTheRunsFailure) {
  const StartCase& c = GetParam();
  std::vector<std::atomic<int>> runs(16);
  bool thrown = false;
  {
    const ThreadStartFailure failure(c.failing);
    try {
      for_each_chunk(runs.size(), 4, [&](std::size_t i) { ++runs[i]; });
    } catch (const std::system_error& e) {
      thrown = true;
      EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
    }
    EXPECT_EQ(failure.happened(), c.fails);
  }
  EXPECT_EQ(thrown, c.fails);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_LE(runs[i].load(), 1) << i;
    if (!c.fails) {
      EXPECT_EQ(runs[i].load(), 1) << i;
    }
  }
  // Gone with its scope: the next run starts every helper.
  for_each_chunk(runs.size(), 4, [&](std::size_t i) { runs[i] = 2; });
  for (const auto& r : runs) EXPECT_EQ(r.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, ForEachChunkStart,
                         ::testing::Values(StartCase{0, true}, StartCase{1, true}, StartCase{2, true},
                                           StartCase{3, false}));

}  // namespace
