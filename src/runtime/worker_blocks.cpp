/*
 * Backs WorkerBlockAllocator's own mappings with private anonymous mmap pages, given back with
 * munmap, and enables them only under a cgroup memory limit.
 */
#include "runtime/worker_blocks.hpp"

#include "runtime/memory.hpp"

#include <sys/mman.h>

namespace worker_blocks_detail {

void* map(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure with MAP_FAILED, not null.
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void unmap(void* p, std::size_t bytes) noexcept { munmap(p, bytes); }

bool mapped(std::size_t) noexcept { return under_cgroup_memory_limit(); }

}  // namespace worker_blocks_detail
