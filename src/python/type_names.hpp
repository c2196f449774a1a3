#pragma once

// Python names of the engine types that some signatures name before their class is registered.
// The registration order is fixed (Clifford2017 and the strong backends come before BSSamples and
// BSDistribution), and pybind11 writes a signature when a function is defined: without these
// casters it would print the C++ type there. Every binding unit must see them before any cast of
// these types (bindings.hpp and state_kit.hpp include this header), or units would disagree.

#include "states/basic_state_distribution.hpp"
#include "states/bs_samples.hpp"

#include <pybind11/pybind11.h>

namespace pybind11::detail {

// BSSamples is bound as a class (opaque), never converted to a list.
template <>
class type_caster<BSSamples> : public type_caster_base<BSSamples> {
 public:
  static constexpr auto name = const_name("lucerna.BSSamples");
};

template <>
class type_caster<BasicStateDistribution> : public type_caster_base<BasicStateDistribution> {
 public:
  static constexpr auto name = const_name("lucerna.BSDistribution");
};

}  // namespace pybind11::detail
