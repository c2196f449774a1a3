#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <regex>
#include <string>

#include "runtime/memory.hpp"
#include "test_util.hpp"

namespace {

std::string refusal(double bytes) {
  try {
    check_memory(bytes, "the table of 3 things", "3 things");
  } catch (const MemoryLimitError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(CheckMemory, RefusesWhatTheMachineCannotHoldWithTheSizes) {
  EXPECT_EQ(refusal(1024), "");
  EXPECT_EQ(refusal(1e6), "");
  EXPECT_LT(static_cast<double>(memory_limit()), 1e18);
  const std::regex shape(R"(Not enough memory for the table of 3 things: ([0-9.]+|inf|nan) GiB needed \(3 things\), )"
                         R"([0-9.]+ GiB on this machine)");
  for (const double bytes : {1e18, std::numeric_limits<double>::infinity(), std::nan("")})
    EXPECT_TRUE(std::regex_match(refusal(bytes), shape)) << refusal(bytes);
  EXPECT_NE(refusal(1e18).find(": 931322574.6 GiB needed (3 things), "), std::string::npos);
}

TEST(CheckMemory, CountsWhatIsLeftOfTheAddressSpace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer reserves address space of its own";
#endif
  unsigned long long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    ASSERT_EQ(std::fscanf(f, "%llu", &pages), 1);
    std::fclose(f);
  }
  rlimit saved{};
  getrlimit(RLIMIT_AS, &saved);
  rlimit cap = saved;
  cap.rlim_cur = pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) + (256ull << 20);
  setrlimit(RLIMIT_AS, &cap);
  const double left = static_cast<double>(memory_limit());
  const std::string text = refusal(512.0 * (1 << 20));
  setrlimit(RLIMIT_AS, &saved);
  // What is mapped already counts against the cap: about 256 MiB are left, not the whole cap.
  EXPECT_GT(left, 128.0 * (1 << 20));
  EXPECT_LT(left, 257.0 * (1 << 20));
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(Not enough memory for the table of 3 things: 0\.5 GiB needed )"
                                                R"(\(3 things\), 0\.[12] GiB on this machine \(address-space limit\))")))
      << text;
}
