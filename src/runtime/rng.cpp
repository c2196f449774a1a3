#include "runtime/rng.hpp"

namespace RNG {

void set_seed(std::uint32_t seed) { rng.seed(seed); }

namespace {
// Without set_seed, two imports must not draw the same sequence: the loading
// thread's generator starts from the system's random device.
struct LoadSeed {
  LoadSeed() {
    std::random_device device("default");
    rng.seed(device());
  }
};
const LoadSeed load_seed;
}  // namespace

}  // namespace RNG
