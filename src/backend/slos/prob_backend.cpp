#include "backend/slos/prob_backend.hpp"

#include <stdexcept>
#include <utility>

namespace Backend {

void throw_size_mismatch() { throw std::runtime_error("Matrix/input state sizes mismatch"); }

std::function<bool(const FockState&)> mask_predicate(FsMask mask) {
  return [mask = std::move(mask)](const FockState& state) { return mask.match(state, true); };
}

}  // namespace Backend
