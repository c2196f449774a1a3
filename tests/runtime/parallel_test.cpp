#include "runtime/parallel.hpp"

#include "runtime/fork.hpp"
#include "runtime/allocator_heaps.hpp"
#include "runtime/memory.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <cstddef>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct StartCase {
  std::size_t failing;  // the thread start made to fail, from 0
  bool fails;           // whether for_each_chunk reaches it
  bool capped;          // under an address-space limit, where a refused start means no room for it
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << "start " << c.failing << (c.capped ? " capped" : ""); }

class ForEachChunkStart : public ::testing::TestWithParam<StartCase> {};

// 16 chunks on 4 threads start 3 helpers: a refused start leaves its chunks to the threads that
// run, under an address-space limit or not, and each chunk runs once.
TEST_P(ForEachChunkStart, ARefusedThreadStartLeavesItsChunksToTheThreadsThatRun) {
  const StartCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  if (c.capped) GTEST_SKIP() << "the sanitizer reserves address space of its own";
#endif
  std::optional<AddressSpaceHeadroom> cap;
  if (c.capped) cap.emplace(std::uint64_t{2} << 30);
  std::vector<std::atomic<int>> runs(16);
  {
    const ThreadStartFailure failure(c.failing);
    for_each_chunk(runs.size(), 4, [&](std::size_t i) { ++runs[i]; });
    EXPECT_EQ(failure.happened(), c.fails);
  }
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  // Gone with its scope: the next run starts every helper.
  for_each_chunk(runs.size(), 4, [&](std::size_t i) { runs[i] = 2; });
  for (const auto& r : runs) EXPECT_EQ(r.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, ForEachChunkStart,
                         ::testing::Values(StartCase{0, true, false}, StartCase{1, true, false},
                                           StartCase{2, true, false}, StartCase{3, false, false},
                                           StartCase{0, true, true}, StartCase{2, true, true}));


// Under an address-space limit, workers start where their stacks and heaps fit beside what the
// open reservations keep: a run that reserved the whole room computes its chunks alone, and the
// next one starts its workers again.
TEST(ForEachChunkRoom, AReservationKeepsTheRoomOfItsRunFromTheWorkers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer reserves address space of its own";
#endif
  const auto threads_used = [] {
    std::mutex mutex;
    std::set<std::thread::id> ids;
    for_each_chunk(64, 4, [&](std::size_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const std::lock_guard lock(mutex);
      ids.insert(std::this_thread::get_id());
    });
    return ids.size();
  };
  const AddressSpaceHeadroom cap(std::uint64_t{512} << 20);
  EXPECT_EQ(threads_that_fit(3), 3u);
  {
    const AddressSpaceReservation whole(4096.0 * 1024 * 1024);  // beyond the room, free heap and all
    EXPECT_EQ(threads_that_fit(3), 0u);
    EXPECT_EQ(threads_used(), 1u);
  }
  {
    const AddressSpaceReservation part(256.0 * 1024 * 1024);
    EXPECT_LT(threads_that_fit(64), 64u);  // no room for 64 stacks beside it
  }
  EXPECT_EQ(threads_that_fit(3), 3u);
  EXPECT_GT(threads_used(), 1u);
}

// Small blocks freed on this thread: the allocator keeps them as free heap.
void leave_free_heap(std::size_t bytes) {
  std::vector<std::unique_ptr<char[]>> blocks(bytes / 96);
  for (auto& b : blocks) b = std::make_unique<char[]>(96);
}

// A run that counted the free heap as its room: its blocks come from there only on the threads
// whose heaps hold it, so workers that would make new heaps start only where the room holds what
// the run counted there too; without such a run, as many start as fit.
TEST(ForEachChunkRoom, WorkersBeyondTheFreeHeapsLeaveRoomForWhatARunCountedThere) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer reserves address space of its own";
#endif
  leave_free_heap(std::size_t{256} << 20);
  const AddressSpaceHeadroom cap(std::uint64_t{640} << 20);
  allocator_heaps();  // the heaps that earlier workers left free, known to both counts below
  const std::size_t without = threads_that_fit(64);
  ASSERT_GT(without, 0u);
  const AddressSpaceReservation counted(200.0 * 1024 * 1024);
  EXPECT_LT(threads_that_fit(64), without);
}

// Within what its run counted before it started, where that fitted, a check trusts the count: the
// blocks fit beside the rest of the run, heaps and workers counted, although the run has mapped
// part of the room since. Beyond it, outside the run, or in a run whose count did not fit, the
// room left decides.
TEST(CountedRun, ChecksWithinItTrustItsCount) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer reserves address space of its own";
#endif
  const double mib = 1024.0 * 1024;
  const AddressSpaceHeadroom cap(std::uint64_t{512} << 20);
  const auto check = [&](double bytes) { check_memory(bytes * mib, "a block", "planned"); };
  const std::size_t mapped = std::size_t{256} << 20;  // what the run maps once it has started
  void* taken = nullptr;
  {
    const AddressSpaceReservation run(384 * mib);
    taken = mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(taken, MAP_FAILED);
    EXPECT_NO_THROW(check(320));
    EXPECT_THROW(check(448), MemoryLimitError);
    std::thread([&] { EXPECT_THROW(check(320), MemoryLimitError); }).join();
  }
  EXPECT_THROW(check(320), MemoryLimitError);
  {
    const AddressSpaceReservation beyond(1024 * mib);
    EXPECT_THROW(check(320), MemoryLimitError);
  }
  munmap(taken, mapped);
}

// A fork while another thread's run keeps the whole room: that run did not follow into the child,
// whose workers start as if it had never been, while the forking thread's own run still counts.
TEST(ForEachChunkRoomThreaded, AForkChildKeepsOnlyTheForkingThreadsReservations) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer reserves address space of its own";
#endif
  register_fork_handlers();
  const AddressSpaceHeadroom cap(std::uint64_t{512} << 20);
  std::promise<void> reserved, leave;
  std::thread other([&] {
    const AddressSpaceReservation whole(4096.0 * 1024 * 1024);  // beyond the room, free heap and all
    reserved.set_value();
    leave.get_future().wait();
  });
  reserved.get_future().wait();
  ASSERT_EQ(threads_that_fit(3), 0u);
  const pid_t pid = fork();
  if (pid == 0) {
    // No test macros here: report by the exit status.
    int status = threads_that_fit(3) == 3 ? 0 : 1;
    {
      const AddressSpaceReservation mine(4096.0 * 1024 * 1024);
      if (threads_that_fit(3) != 0) status |= 2;
    }
    if (threads_that_fit(3) != 3) status |= 4;
    _exit(status);
  }
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(threads_that_fit(3), 0u);  // the parent's run still keeps its room
  leave.set_value();
  other.join();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

// On a thread other than the main one, the heaps of the allocator free for new workers are those
// that no thread holds: neither the calling thread's own nor one that another thread of the
// program still holds (a thread that Python's join() let go holds its heap until it has ended).
// Counted free, they sent one worker more than there were free heaps to map a heap of its own,
// for good, at each call: the same run made on a new thread each time was refused on its third.
TEST(ThreadsThatFit, OnAThreadOfItsOwnOnlyTheHeapsThatNoThreadHoldsAreFree) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator has no heaps of glibc's";
#endif
  const auto take_heap = [] {
    void* volatile block = std::malloc(64);  // volatile: not elided, so the thread takes a heap
    std::free(block);
  };
  std::thread([&] {
    take_heap();
    // Four heaps, taken at once and left free as their threads end; a fifth thread holds one.
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        take_heap();
        holding.fetch_add(1);
        while (!release.load()) std::this_thread::yield();
      });
    while (holding.load() < 4) std::this_thread::yield();
    release.store(true);
    for (std::thread& t : threads) t.join();
    std::atomic<bool> taken{false}, end{false};
    std::thread holder([&] {
      take_heap();
      taken.store(true);
      while (!end.load()) std::this_thread::yield();
    });
    while (!taken.load()) std::this_thread::yield();
    const std::optional<std::size_t> unheld = unheld_heap_count(own_heap());
    std::size_t fit = 0;
    {
      // Room for the stacks of 8 workers beside the program's own thread, not for a heap.
      const AddressSpaceHeadroom cap(10 * thread_stack_bytes());
      allocator_heaps();  // the heaps there are now, known to the count
      fit = threads_in_address_space_now(8);
    }
    end.store(true);
    holder.join();
    ASSERT_TRUE(unheld);
    EXPECT_EQ(fit, std::min<std::size_t>(8, *unheld));
  }).join();
}
