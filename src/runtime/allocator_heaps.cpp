#include "runtime/allocator_heaps.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <pthread.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// The number in `attribute`="..." of the element of `text` at `at`; 0 when it has none.
std::uint64_t attribute(std::string_view text, std::size_t at, std::string_view attribute) noexcept {
  const std::size_t end = text.find('>', at);
  const std::size_t found = text.substr(0, end).find(attribute, at);
  if (found == std::string_view::npos) return 0;
  return std::strtoull(text.data() + found + attribute.size(), nullptr, 10);
}

// The size="..." of the first element of `heap` that starts with `tag`; 0 when none.
std::uint64_t size_of(std::string_view heap, std::string_view tag) noexcept {
  const std::size_t at = heap.find(tag);
  return at == std::string_view::npos ? 0 : attribute(heap, at, "size=\"");
}

std::atomic<std::size_t> most_heaps_read{1};

// The last walk, with its thread and time. Taken only where free, so that a fork's child whose
// parent held it walks afresh instead of waiting.
struct LastWalk {
  pthread_t thread{};
  std::chrono::steady_clock::time_point at{};
  AllocatorHeaps heaps{};
  bool made = false;
};
std::atomic_flag last_walk_taken = ATOMIC_FLAG_INIT;
LastWalk last_walk;  // guarded by last_walk_taken

void remember_walk(const AllocatorHeaps& heaps) noexcept {
  if (last_walk_taken.test_and_set(std::memory_order_acquire)) return;
  last_walk = LastWalk{pthread_self(), std::chrono::steady_clock::now(), heaps, true};
  last_walk_taken.clear(std::memory_order_release);
}

}  // namespace

double heap_room(const AllocatorHeaps& heaps, double large, double small) noexcept {
  const double own_large = gettid() == getpid() ? static_cast<double>(heaps.main_large_free) : 0.0;
  const double for_large = std::min(std::max(large, 0.0), own_large);
  return for_large + std::min(std::max(small, 0.0), static_cast<double>(heaps.free) - for_large);
}

std::size_t known_heap_count() noexcept { return most_heaps_read.load(std::memory_order_relaxed); }

std::uint64_t thread_heap_bytes() noexcept {
#if defined(__GLIBC__)
  return 2 * 4 * 1024 * 1024 * sizeof(long);  // HEAP_MAX_SIZE: twice the largest mmap threshold
#else
  return 0;
#endif
}

AllocatorHeaps allocator_heaps() noexcept {
  AllocatorHeaps heaps;
#if defined(__GLIBC__)
  // malloc_info lists each heap with its free chunks (the "fast" and "rest" totals, the top chunk
  // among them), the bytes it has taken into use (the "total" aspace) and, for a thread heap, how
  // many mappings of thread_heap_bytes() it spans ("subheaps").
  char* text = nullptr;
  std::size_t length = 0;
  std::FILE* f = open_memstream(&text, &length);
  if (f == nullptr) return heaps;
  const bool listed = malloc_info(0, f) == 0;
  std::fclose(f);
  if (listed) {
    const std::string_view all(text, length);
    for (std::size_t at = all.find("<heap nr="); at != std::string_view::npos; at = all.find("<heap nr=", at)) {
      const std::size_t end = all.find("</heap>", at);
      if (end == std::string_view::npos) break;
      const std::string_view heap = all.substr(at, end - at);
      ++heaps.count;
      const std::uint64_t rest = size_of(heap, "<total type=\"rest\"");
      heaps.free += size_of(heap, "<total type=\"fast\"") + rest;
      // The binned chunks by size ("size" and "unsorted" ranges); the rest beside them is the top.
      std::uint64_t binned = 0;
      const std::uint64_t large_before = heaps.large_free;
      for (const std::string_view tag : {std::string_view("<size "), std::string_view("<unsorted ")}) {
        for (std::size_t e = heap.find(tag); e != std::string_view::npos; e = heap.find(tag, e + 1)) {
          // A range of bins counts whole where its chunks are large on average: the last one
          // reaches from below a megabyte to the largest chunk.
          const std::uint64_t total = attribute(heap, e, "total=\"");
          const std::uint64_t count = attribute(heap, e, "count=\"");
          binned += total;
          if (count > 0 && total / count >= large_chunk_bytes) heaps.large_free += total;
        }
      }
      if (rest > binned && rest - binned >= large_chunk_bytes) heaps.large_free += rest - binned;
      if (heaps.count == 1) heaps.main_large_free = heaps.large_free - large_before;
      const std::uint64_t mapped = size_of(heap, "<aspace type=\"subheaps\"") * thread_heap_bytes();
      const std::uint64_t used = size_of(heap, "<aspace type=\"total\"");
      if (mapped > used) heaps.free += mapped - used;
      at = end;
    }
  }
  std::free(text);
  for (std::size_t known = most_heaps_read.load(); heaps.count > known;)
    if (most_heaps_read.compare_exchange_weak(known, heaps.count)) break;
  remember_walk(heaps);
#endif
  return heaps;
}

AllocatorHeaps recent_allocator_heaps(std::chrono::milliseconds age) noexcept {
  if (!last_walk_taken.test_and_set(std::memory_order_acquire)) {
    const LastWalk last = last_walk;
    last_walk_taken.clear(std::memory_order_release);
    if (last.made && pthread_equal(last.thread, pthread_self()) && std::chrono::steady_clock::now() - last.at <= age)
      return last.heaps;
  }
  return allocator_heaps();
}
