#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "runtime/allocator_heaps.hpp"
#include "test_util.hpp"

namespace {

constexpr std::uint64_t mib = 1 << 20;

// Raises the allocator's threshold for mapping a block on its own above `size`: a block of it,
// freed. On a thread of its own, so that no free chunk of it stays in the main heap, where later
// tests' large blocks would find it.
void blocks_from_heaps_up_to(std::size_t size);

char* written(std::size_t size) {
  auto* block = static_cast<char*>(std::malloc(size));
  for (std::size_t i = 0; i < size; i += 4096) static_cast<volatile char*>(block)[i] = 1;
  return block;
}

void blocks_from_heaps_up_to(std::size_t size) {
  std::thread([size] { std::free(written(size)); }).join();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "the sanitizer's allocator has no heaps of glibc's"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

}  // namespace

// A thread finds its own heap, and in it the blocks it freed last at its end: resident, and
// large enough for the large blocks that it makes next.
TEST(AllocatorHeaps, AThreadFindsTheTopOfItsOwnHeap) {
  SKIP_UNDER_SANITIZER();
  blocks_from_heaps_up_to(24 << 20);  // the blocks below come from the heaps from here on
  EXPECT_EQ(own_heap(), nullptr);  // the main heap
  std::optional<HeapTop> top;
  std::optional<AllocatorHeaps::Heap> entry;
  std::thread([&] {
    const HeapHandle heap = own_heap();
    ASSERT_NE(heap, nullptr);
    std::free(written(16 << 20));
    top = heap_top(heap);
    entry = find_heap(allocator_heaps(), heap);
  }).join();
  ASSERT_TRUE(top && entry);
  EXPECT_GE(top->bytes, 16 * mib);
  EXPECT_GE(top->resident, 15 * mib);
  EXPECT_LE(top->bytes + top->beyond, 64 * mib);  // within its one mapping
  EXPECT_EQ(top->subheaps, 1u);
  EXPECT_GE(entry->large_free, 16 * mib);
}

// The top of a thread heap that its thread left free stays in memory after the thread has ended
// (malloc_trim keeps it) until released, and its next blocks come from it as before.
TEST(AllocatorHeaps, TheTopOfAThreadHeapIsReleased) {
  SKIP_UNDER_SANITIZER();
  blocks_from_heaps_up_to(24 << 20);
  HeapHandle heap = nullptr;
  std::thread([&] {
    heap = own_heap();
    std::free(written(16 << 20));
    remember_own_heap();
  }).join();
  ASSERT_NE(heap, nullptr);
  const std::optional<HeapTop> before = heap_top(heap);
  ASSERT_TRUE(before);
  ASSERT_GE(before->resident, 15 * mib);
  EXPECT_GE(release_thread_heap_tops(), 15 * mib);
  const std::optional<HeapTop> after = heap_top(heap);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->bytes, before->bytes);
  EXPECT_LT(after->resident, mib);
  // The next thread takes the heap that the last one left free, and its blocks from the top.
  std::thread([&] {
    EXPECT_EQ(own_heap(), heap);
    char* block = written(8 << 20);
    EXPECT_EQ(block[0], 1);
    std::free(block);
  }).join();
}

// Two threads that live at once have heaps of their own, each read by its own top.
TEST(AllocatorHeaps, EachThreadFindsItsOwnHeap) {
  SKIP_UNDER_SANITIZER();
  blocks_from_heaps_up_to(24 << 20);
  HeapHandle first = nullptr, second = nullptr;
  std::optional<HeapTop> first_top, second_top;
  std::thread([&] {
    first = own_heap();
    std::free(written(20 << 20));
    first_top = heap_top(first);
    std::thread([&] {
      second = own_heap();
      second_top = heap_top(second);
    }).join();
  }).join();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
  ASSERT_TRUE(first_top && second_top);
  EXPECT_GE(first_top->resident, 19 * mib);
}

// The heaps that threads hold while they live come back to the allocator's free ones when they have
// ended: read on a thread with a heap of its own, none on the main heap.
TEST(AllocatorHeaps, HeapsHeldByLiveThreadsAreFreeOnceTheyEnd) {
  SKIP_UNDER_SANITIZER();
  EXPECT_EQ(unheld_heap_count(own_heap()), std::nullopt);  // the main thread's is the main heap
  std::thread([] {
    std::free(written(64));  // a heap of this thread's own
    constexpr std::size_t holders = 4;
    std::atomic<std::size_t> holding{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < holders; ++i)
      threads.emplace_back([&] {
        std::free(written(64));
        holding.fetch_add(1);
        while (!release.load()) std::this_thread::yield();
      });
    while (holding.load() < holders) std::this_thread::yield();
    const std::optional<std::size_t> held = unheld_heap_count(own_heap());
    release.store(true);
    for (std::thread& t : threads) t.join();
    const std::optional<std::size_t> ended = unheld_heap_count(own_heap());
    ASSERT_TRUE(held && ended);
    EXPECT_EQ(*ended, *held + holders);
  }).join();
}
