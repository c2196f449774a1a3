#pragma once

// Members that the three state classes share and that turn basic states into a StateVector:
// scalar products, sums, differences and the negation. The operands enter the vector each in its
// own kind; no promotion happens here.

#include "states/any_fock_state.hpp"
#include "states/state_vector.hpp"

#include <complex>

namespace state_arithmetic {

using amplitude_t = StateVector::amplitude_t;

/// `s * c`: the vector holding `s` with amplitude `c`.
template <class T>
StateVector times(const T& s, amplitude_t c) {
  return AnyFockState(s) * c;
}

/// `c * s`, the scalar on the left.
template <class T>
StateVector times_left(const T& s, amplitude_t c) {
  return c * AnyFockState(s);
}

/// `s + t`, both with amplitude 1.
template <class T, class U>
StateVector plus(const T& s, const U& t) {
  return AnyFockState(s) + AnyFockState(t);
}

/// `s - t`: `s` with amplitude 1, `t` with amplitude -1.
template <class T, class U>
StateVector minus(const T& s, const U& t) {
  return AnyFockState(s) - AnyFockState(t);
}

/// `-s`: `s` with amplitude -1.
template <class T>
StateVector negated(const T& s) {
  return -AnyFockState(s);
}

}  // namespace state_arithmetic
