#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace worker_blocks_detail {
/// A mapping of its own of `bytes`; std::bad_alloc where the system has none to give.
void* map(std::size_t bytes);
void unmap(void* p, std::size_t bytes) noexcept;
/// Whether blocks of `bytes` are mapped on their own: under a cgroup's memory limit, from 64 KiB.
bool mapped(std::size_t bytes) noexcept;
}  // namespace worker_blocks_detail

/// The allocator of blocks that worker threads make and the calling thread keeps or frees after the
/// run (the blocks of samples). Under a cgroup's memory limit, a block of 64 KiB or more is a
/// mapping of its own, given back to the system when it is freed: made in a worker's heap of the
/// allocator, it would be freed at that heap's top, which glibc keeps for that thread's later
/// blocks only, charged to the cgroup, and the same run made again would find that much less
/// room. Elsewhere, and for smaller blocks, the usual allocator. The choice is made when a
/// vector's allocator is made (`mapping`), so that a block is freed as it was taken.
template <class T>
class WorkerBlockAllocator {
 public:
  using value_type = T;

  WorkerBlockAllocator() noexcept : mapping_(worker_blocks_detail::mapped(64 * 1024)) {}
  template <class U>
  WorkerBlockAllocator(const WorkerBlockAllocator<U>& other) noexcept : mapping_(other.mapping()) {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (mapping_ && bytes >= 64 * 1024) return static_cast<T*>(worker_blocks_detail::map(bytes));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (mapping_ && bytes >= 64 * 1024)
      worker_blocks_detail::unmap(p, bytes);
    else
      std::allocator<T>().deallocate(p, n);
  }

  bool mapping() const noexcept { return mapping_; }
  template <class U>
  bool operator==(const WorkerBlockAllocator<U>& other) const noexcept {
    return mapping_ == other.mapping();
  }

 private:
  bool mapping_;
};
