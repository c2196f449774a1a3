#include "runtime/allocator_heaps.hpp"

#include "runtime/never_destroyed.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include <pthread.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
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
// Guarded by last_walk_taken; never destroyed, as a thread that checks its room as the program ends
// may read it after the exit handlers.
NeverDestroyed<LastWalk> last_walk;

void remember_walk(const AllocatorHeaps& heaps) noexcept {
  if (last_walk_taken.test_and_set(std::memory_order_acquire)) return;
  try {
    *last_walk = LastWalk{pthread_self(), std::chrono::steady_clock::now(), heaps, true};
  } catch (const std::bad_alloc&) {
    last_walk->made = false;  // not remembered: the next reading walks again
  }
  last_walk_taken.clear(std::memory_order_release);
}

}  // namespace

namespace {

// glibc's records, read where they are in its releases from 2.26 on (64-bit): a chunk's size word
// just before its block, with the bit of a chunk of a thread heap; at the start of each mapping of a
// thread heap, its heap (arena) and the mapping before it, and the bytes of the mapping in use; the
// heap's top chunk in its record. Each reading is checked against the others, and read through the
// kernel, which fails a read where a fault would end the process.
constexpr std::size_t size_word = sizeof(std::size_t);
constexpr std::uintptr_t non_main_heap = 4, mapped_alone = 2, size_flags = 7;
constexpr std::size_t top_at = 96, next_at = 2160, attached_at = 2176;
struct MappingRecord {
  const void* heap;
  const MappingRecord* before;
  std::size_t used;
};

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && UINTPTR_MAX > 0xffffffffu
constexpr bool records_readable = true;
#else
constexpr bool records_readable = false;
#endif

bool peek(void* to, const void* from, std::size_t bytes) noexcept {
  iovec local{to, bytes};
  iovec remote{const_cast<void*>(from), bytes};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(bytes);
}

template <class T>
std::optional<T> peek(const void* from) noexcept {
  T value;
  if (!peek(&value, from, sizeof value)) return std::nullopt;
  return value;
}

const MappingRecord* mapping_of(const void* p) noexcept {
  return reinterpret_cast<const MappingRecord*>(reinterpret_cast<std::uintptr_t>(p) & ~(thread_heap_bytes() - 1));
}

// The pages of [from, to) in memory.
std::uint64_t resident_bytes(std::uintptr_t from, std::uintptr_t to) noexcept {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  from = (from + page - 1) & ~(page - 1);
  to &= ~(page - 1);
  if (to <= from) return 0;
  std::uint64_t resident = 0;
  unsigned char pages[1024];
  for (std::uintptr_t at = from; at < to; at += sizeof pages * page) {
    const std::uintptr_t end = std::min(to, at + sizeof pages * page);
    if (mincore(reinterpret_cast<void*>(at), end - at, pages) != 0) return 0;
    for (std::size_t i = 0; i < (end - at) / page; ++i) resident += pages[i] & 1;
  }
  return resident * page;
}

}  // namespace

HeapHandle own_heap() noexcept {
  if constexpr (!records_readable) return nullptr;
  // A block too large for the thread's cache of freed blocks comes from its own heap.
  void* probe = std::malloc(4096);
  if (probe == nullptr) return nullptr;
  HeapHandle heap = nullptr;
  const auto size = peek<std::size_t>(static_cast<const char*>(probe) - size_word);
  // Another allocator's blocks have no such word: the block's usable size tells.
  if (size && (*size & non_main_heap) && !(*size & mapped_alone) &&
      (*size & ~size_flags) - size_word == malloc_usable_size(probe)) {
    if (const auto record = peek<MappingRecord>(mapping_of(probe))) heap = record->heap;
  }
  std::free(probe);
  return heap;
}

std::optional<std::size_t> unheld_heap_count(HeapHandle own) noexcept {
  if constexpr (!records_readable) return std::nullopt;
  if (own == nullptr) return std::nullopt;
  // The ring holds every heap, the main one too; each record counts the threads that hold it. The
  // ring closes, and the calling thread holds its own, or the records are not where they are read.
  constexpr std::size_t most = 4096;
  std::size_t count = 0, unheld = 0;
  HeapHandle at = own;
  do {
    const auto attached = peek<std::size_t>(static_cast<const char*>(at) + attached_at);
    const auto next = peek<HeapHandle>(static_cast<const char*>(at) + next_at);
    if (!attached || !next || *next == nullptr || *attached > most || ++count > most) return std::nullopt;
    if (at == own && *attached == 0) return std::nullopt;
    unheld += *attached == 0 ? 1 : 0;
    at = *next;
  } while (at != own);
  return unheld;
}

namespace {

// A thread heap's top chunk as its records give it, checked against each other: in the heap's newest
// mapping, and reaching to the end of the part of it in use.
struct TopChunk {
  const char* at = nullptr;
  std::size_t bytes = 0;
  MappingRecord newest{};
};

std::optional<TopChunk> top_chunk(HeapHandle heap) noexcept {
  const auto top = peek<const char*>(static_cast<const char*>(heap) + top_at);
  if (!top || *top == nullptr) return std::nullopt;
  const MappingRecord* newest = mapping_of(*top);
  const auto record = peek<MappingRecord>(newest);
  const auto size = peek<std::size_t>(*top + size_word);
  if (!record || !size || record->heap != heap) return std::nullopt;
  const std::size_t bytes = *size & ~size_flags;
  // The top chunk ends where the newest mapping's used part does.
  if (reinterpret_cast<std::uintptr_t>(*top) + bytes != reinterpret_cast<std::uintptr_t>(newest) + record->used ||
      record->used > thread_heap_bytes())
    return std::nullopt;
  return TopChunk{*top, bytes, *record};
}

// The whole pages of a top chunk beyond its header.
std::pair<std::uintptr_t, std::uintptr_t> top_pages(const TopChunk& top) noexcept {
  const auto at = reinterpret_cast<std::uintptr_t>(top.at);
  return {at + 2 * size_word, at + top.bytes};
}

}  // namespace

std::optional<HeapTop> heap_top(HeapHandle heap) noexcept {
  if constexpr (!records_readable) return std::nullopt;
  if (heap == nullptr) return std::nullopt;
  const std::optional<TopChunk> top = top_chunk(heap);
  if (!top) return std::nullopt;
  const auto [from, to] = top_pages(*top);
  HeapTop reading{top->bytes, resident_bytes(from, to), thread_heap_bytes() - top->newest.used, 0, 0};
  // The mappings, newest first.
  std::optional<MappingRecord> at = top->newest;
  for (std::size_t n = 0; at && n < 4096; ++n) {
    reading.used += at->used;
    ++reading.subheaps;
    if (at->before == nullptr) return reading;
    at = peek<MappingRecord>(at->before);
  }
  return std::nullopt;
}

namespace {

// A thread heap that a thread of the module's took its blocks from: the ring of heaps is walked
// from it, as the main heap's record is known to no thread's blocks. glibc never unmaps a heap.
std::atomic<HeapHandle> known_thread_heap{nullptr};

// A heap's lock, the first word of its record, as glibc takes it: 0 free, 1 taken, 2 taken with
// threads waiting, which the one that frees it wakes. Taken only where it is free: a heap that
// another thread is using is left as it is.
int* lock_of(HeapHandle heap) noexcept { return static_cast<int*>(const_cast<void*>(heap)); }

bool try_lock(HeapHandle heap) noexcept {
  int free = 0;
  return __atomic_compare_exchange_n(lock_of(heap), &free, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

void unlock(HeapHandle heap) noexcept {
  if (__atomic_exchange_n(lock_of(heap), 0, __ATOMIC_RELEASE) > 1)
    syscall(SYS_futex, lock_of(heap), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// A record in the ring that is a thread heap's: in the first page of a mapping whose own record
// names it.
bool is_thread_heap(HeapHandle heap) noexcept {
  const MappingRecord* mapping = mapping_of(heap);
  const auto record = peek<MappingRecord>(mapping);
  const auto offset = reinterpret_cast<std::uintptr_t>(heap) - reinterpret_cast<std::uintptr_t>(mapping);
  return record && record->heap == heap && offset >= sizeof(MappingRecord) &&
         offset < static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

void remember_own_heap() noexcept {
  if constexpr (!records_readable) return;
  if (known_thread_heap.load(std::memory_order_relaxed) != nullptr) return;
  if (const HeapHandle own = own_heap()) known_thread_heap.store(own, std::memory_order_relaxed);
}

std::uint64_t release_thread_heap_tops() noexcept {
  if constexpr (!records_readable) return 0;
  const HeapHandle first = known_thread_heap.load(std::memory_order_relaxed);
  if (first == nullptr) return 0;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  std::uint64_t released = 0;
  HeapHandle at = first;
  for (std::size_t n = 0; n < 4096; ++n) {
    const auto next = peek<HeapHandle>(static_cast<const char*>(at) + next_at);
    if (!next || *next == nullptr) break;
    // Under the heap's lock no block is taken from its top meanwhile: its pages are nobody's, and
    // the ones that the kernel takes back come again as zeros when blocks take them. Only the heaps
    // that no thread holds: a live thread's next blocks take its top again, which a run that
    // counted the room with those pages charged already has not counted.
    if (is_thread_heap(at) && try_lock(at)) {
      const auto attached = peek<std::size_t>(static_cast<const char*>(at) + attached_at);
      if (const std::optional<TopChunk> top = attached && *attached == 0 ? top_chunk(at) : std::nullopt) {
        auto [from, to] = top_pages(*top);
        from = (from + page - 1) & ~(page - 1);
        to &= ~(page - 1);
        if (to > from) {
          const std::uint64_t resident = resident_bytes(from, to);
          if (resident > 0 && madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) == 0)
            released += resident;
        }
      }
      unlock(at);
    }
    at = *next;
    if (at == first) break;
  }
  return released;
}

std::optional<AllocatorHeaps::Heap> find_heap(const AllocatorHeaps& heaps, HeapHandle heap) noexcept {
  if (heaps.each.empty()) return std::nullopt;
  if (heap == nullptr) return heaps.each.front();
  const std::optional<HeapTop> top = heap_top(heap);
  if (!top) return std::nullopt;
  std::optional<AllocatorHeaps::Heap> found;
  for (std::size_t i = 1; i < heaps.each.size(); ++i) {
    const AllocatorHeaps::Heap& h = heaps.each[i];
    if (h.used != top->used || h.subheaps != top->subheaps) continue;
    if (!found) {
      found = h;
    } else {
      found->free = std::min(found->free, h.free);
      found->large_free = std::min(found->large_free, h.large_free);
    }
  }
  return found;
}

double heap_room(const AllocatorHeaps& heaps, double large, double small) noexcept {
  const std::optional<AllocatorHeaps::Heap> own = find_heap(heaps, own_heap());
  double own_large = own ? static_cast<double>(own->large_free) : 0.0;
  // Without the heaps one by one: the main thread's is the main one.
  if (!own && gettid() == getpid()) own_large = static_cast<double>(heaps.main_large_free);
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
      const std::uint64_t subheaps = size_of(heap, "<aspace type=\"subheaps\"");
      const std::uint64_t mapped = subheaps * thread_heap_bytes();
      const std::uint64_t used = size_of(heap, "<aspace type=\"total\"");
      const std::uint64_t beyond = mapped > used ? mapped - used : 0;
      heaps.free += beyond;
      // The top chunk goes on into the mapped room beyond it: one large free block.
      const std::uint64_t top = rest > binned ? rest - binned : 0;
      const std::uint64_t large =
          heaps.large_free - large_before + (top < large_chunk_bytes && top + beyond >= large_chunk_bytes ? top : 0);
      try {
        heaps.each.push_back(AllocatorHeaps::Heap{size_of(heap, "<total type=\"fast\"") + rest + beyond,
                                                  large + (top + beyond >= large_chunk_bytes ? beyond : 0), used,
                                                  subheaps});
      } catch (const std::bad_alloc&) {
        heaps.each.clear();
      }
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
    std::optional<AllocatorHeaps> recent;
    try {
      const LastWalk& last = *last_walk;
      if (last.made && pthread_equal(last.thread, pthread_self()) && std::chrono::steady_clock::now() - last.at <= age)
        recent = last.heaps;
    } catch (const std::bad_alloc&) {
    }
    last_walk_taken.clear(std::memory_order_release);
    if (recent) return *std::move(recent);
  }
  return allocator_heaps();
}
