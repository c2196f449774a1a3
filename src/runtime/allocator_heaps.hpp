#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

/// What the allocator (glibc's malloc) holds of the address space, read without changing any of
/// its settings: the program's own allocations keep the policy that the program chose.
struct AllocatorHeaps {
  /// Its heaps (arenas), the main one included; 0 where that is not known.
  std::size_t count = 0;
  /// Bytes it can hand out in small blocks without mapping more: its free chunks, and the part of
  /// each thread heap that it has mapped but not taken into use yet.
  std::uint64_t free = 0;
  /// The part of `free` in chunks of large_chunk_bytes or more, where large blocks fit: what the
  /// large blocks of an earlier run left when glibc took them from its heap.
  std::uint64_t large_free = 0;
  /// The part of `large_free` in the main heap, the one of the process's main thread: the other
  /// threads' blocks come from heaps of their own.
  std::uint64_t main_large_free = 0;
  /// Each heap, in the allocator's order (the main one first): as above, and, for a thread heap,
  /// the bytes it has taken into use and the mappings it spans, by which its thread finds it
  /// (find_heap). Empty where the reading could not hold them.
  struct Heap {
    std::uint64_t free = 0;
    std::uint64_t large_free = 0;
    std::uint64_t used = 0;
    std::uint64_t subheaps = 0;
  };
  std::vector<Heap> each;
};

/// A heap of the allocator as the threads that take their blocks from it know it (glibc's arena):
/// null for the main heap, or where it is not known.
using HeapHandle = const void*;

/// The heap that the calling thread's blocks come from (glibc gives a thread a heap of its own at
/// its first block, and keeps it to that thread while it lives).
HeapHandle own_heap() noexcept;

/// How many heaps of the allocator no thread holds, read from the records of the ring of heaps that
/// `own`, the calling thread's own heap (own_heap), belongs to: glibc gives these to the next new
/// threads, and a thread holds its heap until it has ended, which can come after a join of it
/// returned (Python's does not wait for that). Nothing for the main heap, or where the records
/// cannot be read.
std::optional<std::size_t> unheld_heap_count(HeapHandle own) noexcept;

/// What a thread heap holds free at its end: its top chunk (the blocks freed last at its end, merged,
/// and the pages not used yet), the part of that in memory (charged, where a cgroup counts, until
/// the thread's blocks take it again: glibc keeps up to its trim threshold there, and malloc_trim
/// gives back none of it) and the address space mapped beyond it (the rest of its newest mapping),
/// where its blocks go next; with the bytes the heap has taken into use and the mappings it spans.
/// Read without the heap's lock, from the allocator's own records, as one consistent whole or not
/// at all (nothing for the main heap, another allocator, or under a sanitizer).
struct HeapTop {
  std::uint64_t bytes = 0;
  std::uint64_t resident = 0;
  std::uint64_t beyond = 0;
  std::uint64_t used = 0;
  std::uint64_t subheaps = 0;
};
std::optional<HeapTop> heap_top(HeapHandle heap) noexcept;

/// Remembers the calling thread's heap, where it is a thread heap and none is known yet: the ring of
/// heaps that release_thread_heap_tops walks. For the module's worker threads.
void remember_own_heap() noexcept;

/// Gives the pages of the top chunks of the thread heaps that no thread holds back to the kernel
/// (madvise), each under the heap's lock, taken only where it is free. glibc keeps a thread heap's
/// top up to its trim threshold, which grows with the largest block that it mapped alone (to
/// 64 MiB), and malloc_trim gives back the free chunks of every heap but not those tops: a cgroup
/// charges them until the heap's next threads take them again, and the calling thread's large
/// blocks never can. The heaps are those of the ring of a remembered one (remember_own_heap).
/// Returns the bytes given back.
std::uint64_t release_thread_heap_tops() noexcept;

/// The entry of `heap` among `heaps.each`: the main one for null; for a thread heap, the one that
/// has taken as many bytes into use in as many mappings as its top shows, or, where several have,
/// the least that any of them holds free. Nothing where none matches.
std::optional<AllocatorHeaps::Heap> find_heap(const AllocatorHeaps& heaps, HeapHandle heap) noexcept;

/// Bytes of the heap held free where `large` bytes of large blocks and `small` of small ones,
/// made by the calling thread and its workers, fit: the small blocks anywhere (the workers take the
/// heaps that are free), the large ones in the large free chunks of the calling thread's own heap
/// (own_heap: the main one for the process's main thread; a heap that cannot be read counts none).
/// What is not mapped counts beside it.
double heap_room(const AllocatorHeaps& heaps, double large, double small) noexcept;

/// The size from which a free chunk counts as room for large blocks.
inline constexpr std::uint64_t large_chunk_bytes = std::uint64_t{1} << 20;

/// The reading now: a walk of every heap and of every free chunk in them, under each heap's lock,
/// which takes a quarter of a second where millions of small blocks were freed: for checks of
/// large requests only.
AllocatorHeaps allocator_heaps() noexcept;

/// The reading that the calling thread made last, where no other walk came after it and it is at
/// most `age` old; otherwise a reading now. For a run that opens its reservation right after the
/// check that walked the heaps, which have not changed in between: a second walk would double
/// what a run made again pays for reading them.
AllocatorHeaps recent_allocator_heaps(std::chrono::milliseconds age) noexcept;

/// The most heaps that a reading has found: never more than the allocator has now (it never
/// gives one back), read without a walk.
std::size_t known_heap_count() noexcept;

/// The address space of one thread heap of the allocator: a new thread that finds no free heap
/// maps one, inside a mapping of twice that size to align it. 0 where the allocator is not glibc's.
std::uint64_t thread_heap_bytes() noexcept;
