#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

/// Sampling runs split their work into fixed blocks, each drawn from its own seed
/// (RNG::block_seed) and assembled in block order, so that a seeded run gives the same result on
/// any number of threads, however they are scheduled.
namespace blocks {

/// Draws per block of a run of `work` draws at least, each of about `photons` photons: about 64
/// blocks, so that the workers share the end of the run evenly; at most 4096 draws; at least 64
/// draws of up to 6 photons, so that seeding a block costs little beside its draws, and fewer for
/// more photons (a draw of 12 or more costs far more than a seeding: one draw a block). Depends
/// on the call's arguments only, never on the thread count.
inline std::uint32_t block_length(std::uint64_t work, int photons = 0) noexcept {
  const std::uint64_t shortest = photons <= 6 ? 64 : std::uint64_t{64} >> std::min(photons - 6, 6);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(work / 64, shortest, 4096));
}

/// Whether `work` draws of about `photons` photons fit one block of draws that cost little (at most
/// 64 draws of up to 6 photons): the calling thread draws them in less time than it takes to start
/// a worker for them.
inline bool fits_one_small_block(std::uint64_t work, int photons) noexcept {
  return photons <= 6 && work <= block_length(work, photons);
}

/// Hands out block indices in increasing order, from several threads at once, below an end that
/// may be lowered while the run goes on (once the blocks already handed out are known to suffice).
class BlockQueue {
 public:
  /// Blocks [0, count); the default has no end.
  explicit BlockQueue(std::uint64_t count = std::numeric_limits<std::uint64_t>::max()) noexcept : end_(count) {}

  /// The next block still needed, or nothing once the end is reached.
  std::optional<std::uint64_t> take() noexcept {
    const std::uint64_t k = next_.fetch_add(1, std::memory_order_relaxed);
    if (k >= end_.load(std::memory_order_relaxed)) return std::nullopt;
    return k;
  }
  /// False once block `k` is beyond the end: its worker may drop it.
  bool needed(std::uint64_t k) const noexcept { return k < end_.load(std::memory_order_relaxed); }
  /// No block after `last` is needed.
  void end_after(std::uint64_t last) noexcept {
    std::uint64_t end = end_.load(std::memory_order_relaxed);
    while (last + 1 < end && !end_.compare_exchange_weak(end, last + 1, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<std::uint64_t> next_{0};
  std::atomic<std::uint64_t> end_;
};

/// A count that one worker bumps after each draw and the progress reports read: a cache line of
/// its own, and a plain store (one writer) rather than a locked read-modify-write on every draw.
struct alignas(64) WorkerCount {
  std::atomic<std::uint64_t> value{0};

  void bump() noexcept { value.store(value.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  std::uint64_t get() const noexcept { return value.load(std::memory_order_relaxed); }
};

}  // namespace blocks
