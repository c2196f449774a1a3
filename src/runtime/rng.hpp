#pragma once

#include "runtime/thread_owned.hpp"

#include <cstdint>
#include <random>

/// One Mersenne Twister per thread: draws never lock, and worker tasks are
/// seeded from the calling thread so that a run depends on one seed only.
namespace RNG {

/// The calling thread's generator, a std::mt19937 made at the thread's first draw (a new thread's
/// starts from seed 5489); it can be passed wherever a uniform random bit generator is taken.
class ThreadGenerator {
 public:
  using result_type = std::mt19937::result_type;
  static constexpr result_type min() { return std::mt19937::min(); }
  static constexpr result_type max() { return std::mt19937::max(); }
  result_type operator()() { return get()(); }
  void seed(result_type value) { get().seed(value); }
  /// The calling thread's std::mt19937, for what takes one by reference.
  static std::mt19937& get() { return ThreadOwned<std::mt19937, ThreadGenerator>::get(); }
  operator std::mt19937&() const { return get(); }
};

/// The calling thread's generator.
inline ThreadGenerator rng;

/// Reseeds the calling thread's generator only (the engine side of set_seed).
void set_seed(std::uint32_t seed);

/// While it lives, the calling thread's generator is kept aside, and it comes back as it was: for
/// a thread that draws the blocks of a run, each seeded on its own, in place of a worker.
class KeptGenerator {
 public:
  KeptGenerator() : kept_(ThreadGenerator::get()) {}
  ~KeptGenerator() { ThreadGenerator::get() = kept_; }
  KeptGenerator(const KeptGenerator&) = delete;
  KeptGenerator& operator=(const KeptGenerator&) = delete;

 private:
  std::mt19937 kept_;
};

/// The seed to hand to the next worker task: one draw from the caller's generator.
inline std::uint32_t task_seed() { return static_cast<std::uint32_t>(rng()); }

/// Seed of block `block` of a run whose base seed (a task_seed of the calling thread) is `base`:
/// a block's draws depend on the base and its index only, never on which worker, or how many,
/// draw it. The SplitMix64 finaliser keeps neighbouring blocks' streams apart.
inline std::uint32_t block_seed(std::uint32_t base, std::uint64_t block) noexcept {
  std::uint64_t z = (std::uint64_t{base} << 32 | 0x5bd1e995u) + block * 0x9e3779b97f4a7c15u;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
}

}  // namespace RNG
