#pragma once

#include <cstdint>
#include <random>

/// One Mersenne Twister per thread: draws never lock, and worker tasks are
/// seeded from the calling thread so that a run depends on one seed only.
namespace RNG {

/// The calling thread's generator; a new thread's starts from seed 5489.
extern thread_local std::mt19937 rng;

/// Reseeds the calling thread's generator only (the engine side of set_seed).
void set_seed(std::uint32_t seed);

/// The seed to hand to the next worker task: one draw from the caller's generator.
inline std::uint32_t task_seed() { return static_cast<std::uint32_t>(rng()); }

}  // namespace RNG
