#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/allocator_heaps.hpp"
#include "runtime/memory.hpp"
#include "test_util.hpp"

namespace {

// The refusal of `bytes`, `small` of them in small blocks; empty when they fit.
std::string refusal(double bytes, double small = 0) {
  try {
    check_memory(bytes, "the table of 3 things", "3 things", small);
  } catch (const MemoryLimitError& e) {
    return e.what();
  }
  return "";
}

std::uint64_t mapped_bytes() {
  unsigned long long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Caps the address space at `cap` bytes for its lifetime.
class AddressSpaceCap {
 public:
  explicit AddressSpaceCap(std::uint64_t cap) {
    getrlimit(RLIMIT_AS, &saved_);
    rlimit r = saved_;
    r.rlim_cur = cap;
    setrlimit(RLIMIT_AS, &r);
  }
  ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &saved_); }

 private:
  rlimit saved_{};
};

constexpr double mib = 1024.0 * 1024.0;

// A block of `size` bytes from the heap, written to, so that the compiler cannot leave it out.
char* written(std::size_t size) {
  auto* block = static_cast<char*>(std::malloc(size));
  *static_cast<volatile char*>(block) = 1;
  return block;
}

// Whether `text` refuses the table for the cap, with sizes matching the two patterns.
bool is_capped_refusal(const std::string& text, const std::string& needed, const std::string& left) {
  // The sizes may go on with what the main heap holds free and the heaps of other threads, where
  // those hold what is missing.
  return std::regex_match(text, std::regex("Not enough memory for the table of 3 things: " + needed +
                                           R"( needed \(3 things(; the main heap of the allocator [^;)]+)?)"
                                           R"((; [0-9]+ heaps of the allocator [^)]+)?\), )" + left +
                                           R"( on this machine \(address-space limit\))"));
}

struct SizeCase {
  double bytes;
  std::string text;
};

class MemorySize : public testing::TestWithParam<SizeCase> {};

}  // namespace

TEST_P(MemorySize, ReadsInMebibytesBelowOneGibibyte) { EXPECT_EQ(memory_size(GetParam().bytes), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Table, MemorySize,
    testing::Values(SizeCase{0, "0.0 MiB"}, SizeCase{4 * mib, "4.0 MiB"}, SizeCase{312.4 * mib, "312.4 MiB"},
                    SizeCase{1023.94 * mib, "1023.9 MiB"}, SizeCase{1023.96 * mib, "1.0 GiB"},  // never "1024.0 MiB"
                    SizeCase{1024 * mib, "1.0 GiB"}, SizeCase{1536 * mib, "1.5 GiB"}, SizeCase{1e18, "931322574.6 GiB"},
                    SizeCase{1e25, "9.31e+15 GiB"}, SizeCase{std::numeric_limits<double>::infinity(), "inf GiB"},
                    SizeCase{std::nan(""), "nan GiB"}));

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
  double left = 0;
  std::string text;
  {
    const AddressSpaceCap cap(mapped_bytes() + (256ull << 20));
    left = static_cast<double>(memory_limit());
    text = refusal(512 * mib);
  }
  // What is mapped already counts against the cap: about 256 MiB are left, not the whole cap.
  EXPECT_GT(left, 128 * mib);
  EXPECT_LT(left, 257 * mib);
  EXPECT_TRUE(is_capped_refusal(text, R"(512\.0 MiB)", R"(2[0-9][0-9]\.[0-9] MiB)")) << text;
}

// Under the limit, what the allocator holds free is left beside what is not mapped, where the
// blocks fit: small blocks in any free chunk, large ones only in large free chunks (which the large
// blocks of an earlier run leave), not in the holes between small blocks still in use.
TEST(CheckMemory, CountsTheHeapHeldFreeWhereTheBlocksFit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer reserves address space of its own";
#endif
  // 192 MiB of blocks of 16 MiB from the heap (glibc takes them there once it has unmapped a larger
  // block), freed together under a block in use: one free chunk.
  std::free(written(24 << 20));
  std::vector<char*> large;
  for (int i = 0; i < 12; ++i) large.push_back(written(16 << 20));
  char* above = written(64 << 10);
  // 96 MiB of holes of 64 KiB between blocks still in use.
  std::vector<char*> kept, holes;
  for (int i = 0; i < 1536; ++i) {
    holes.push_back(written(64 << 10));
    kept.push_back(written(64 << 10));
  }
  for (char* block : holes) std::free(block);
  for (char* block : large) std::free(block);
  std::string large_fit, large_too_many, small_in_holes;
  {
    // 64 MiB unmapped beside what is held.
    const AddressSpaceCap cap(mapped_bytes() + (64ull << 20));
    large_fit = refusal(240 * mib);
    large_too_many = refusal(300 * mib);
    small_in_holes = refusal(340 * mib, 100 * mib);
  }
  std::free(above);
  for (char* block : kept) std::free(block);
  EXPECT_EQ(large_fit, "");
  EXPECT_TRUE(is_capped_refusal(large_too_many, R"(300\.0 MiB)", R"(2[45][0-9]\.[0-9] MiB)")) << large_too_many;
  EXPECT_EQ(small_in_holes, "");
}

// A large request that the free chunks between the main heap's blocks in use would hold, with the
// room left and the heaps of other threads: the refusal says what the main heap holds, since the
// request's blocks cannot go there.
TEST(CheckMemory, ARefusalNamesWhatTheMainHeapHoldsFreeBetweenBlocksInUse) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer reserves address space of its own";
#endif
  // 96 MiB of holes of 64 KiB between blocks still in use.
  std::vector<char*> kept, holes;
  for (int i = 0; i < 1536; ++i) {
    holes.push_back(written(64 << 10));
    kept.push_back(written(64 << 10));
  }
  for (char* block : holes) std::free(block);
  // Beyond the room not mapped, the large free chunks of the main heap and the heaps of other
  // threads (earlier tests' in the same process), within the holes beside them.
  const AllocatorHeaps heaps = allocator_heaps();
  const double others = static_cast<double>(heaps.count - 1) * static_cast<double>(thread_heap_bytes());
  const double request = static_cast<double>(heaps.main_large_free) + others + 32 * mib + 64 * mib;
  std::string text;
  {
    const AddressSpaceCap cap(mapped_bytes() + (32ull << 20));
    text = refusal(request);
  }
  for (char* block : kept) std::free(block);
  EXPECT_TRUE(is_capped_refusal(text, R"([0-9.]+ [MG]iB)", R"([0-9.]+ [MG]iB)")) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\(3 things; the main heap of the allocator holds (9[0-9]|1[0-9][0-9])\.[0-9])"
                                                 R"( MiB of the address space free between blocks still in use[;)])")))
      << text;
}

// The heap that another thread keeps free holds the small blocks that workers make, not the large
// blocks of the calling thread: a link map or work vectors counted there failed after the check.
TEST(CheckMemory, CountsAnotherThreadsFreeHeapForSmallBlocksOnly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer reserves address space of its own";
#endif
  std::free(written(24 << 20));  // the 16 MiB blocks come from the heaps from here on
  // 150 MiB of blocks of 10 MiB freed on another thread, in its heap, under a block it keeps.
  char* above = nullptr;
  std::thread([&] {
    std::vector<char*> blocks;
    for (int i = 0; i < 15; ++i) blocks.push_back(written(10 << 20));
    above = written(64 << 10);
    for (char* block : blocks) std::free(block);
  }).join();
  // Beyond the room not mapped and what the main heap holds free in large chunks (earlier tests'
  // blocks), within what the other thread's heap holds.
  const double request = static_cast<double>(allocator_heaps().main_large_free) + 100 * mib;
  std::string large, small;
  {
    const AddressSpaceCap cap(mapped_bytes() + (32ull << 20));
    large = refusal(request);
    small = refusal(request, request);
  }
  std::free(above);
  EXPECT_TRUE(is_capped_refusal(large, R"([0-9.]+ [MG]iB)", R"([0-9.]+ [MG]iB)")) << large;
  EXPECT_EQ(small, "");
}

// A counted run's first check asks for the whole run: a structure that fits alone, beside the rest
// of the run, is refused as part of it; one that does not fit alone by its own name. Later checks,
// runs counted inside it and runs below the check's floor ask for nothing more.
TEST(CountedRun, ItsFirstCheckAsksForTheWholeRun) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer reserves address space of its own";
#endif
  std::string whole, alone, second, nested, tiny, after;
  {
    const AddressSpaceCap cap(mapped_bytes() + (128ull << 20));
    {
      const CountedRun run(200 * mib);
      whole = refusal(8 * mib);
    }
    {
      const CountedRun run(200 * mib);
      alone = refusal(512 * mib);
    }
    {
      const CountedRun run(64 * mib);
      const CountedRun inner(200 * mib);
      nested = refusal(8 * mib);
      second = refusal(100 * mib);
    }
    {
      const CountedRun run(1024);
      tiny = refusal(8 * mib);
    }
    after = refusal(8 * mib);
  }
  EXPECT_TRUE(std::regex_match(whole, std::regex(R"(Not enough memory for the table of 3 things with the rest of the )"
                                                 R"(run: 200\.0 MiB needed \(3 things(; [0-9]+ heaps of the allocator [^)]+)?\), 1[0-2][0-9]\.[0-9] MiB on )"
                                                 R"(this machine \(address-space limit\))")))
      << whole;
  EXPECT_TRUE(is_capped_refusal(alone, R"(512\.0 MiB)", R"(1[0-2][0-9]\.[0-9] MiB)")) << alone;
  EXPECT_EQ(nested, "");
  EXPECT_EQ(second, "");
  EXPECT_EQ(tiny, "");
  EXPECT_EQ(after, "");
}
