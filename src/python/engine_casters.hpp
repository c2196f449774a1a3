#pragma once

// Casters of the engine classes that cross to Python by value. Every binding unit must see them
// before any cast of these types (bindings.hpp and state_kit.hpp include this header), or units
// would disagree.
// - Their values are handed to Python through result_cast, so that a result or an element that
//   the memory left cannot hold raises MemoryError.
// - Some signatures name a class before it is registered: the registration order is fixed
//   (Clifford2017 and the strong backends come before BSSamples and BSDistribution), and pybind11
//   writes a signature when a function is defined. Those casters give the Python name, where
//   pybind11 would print the C++ type.

#include "result_cast.hpp"

#include "postselect/post_select.hpp"
#include "source/simple_source_iterator.hpp"
#include "source/source.hpp"
#include "source/source_sampler.hpp"
#include "states/annotated_fock_state.hpp"
#include "states/annotation.hpp"
#include "states/basic_state_distribution.hpp"
#include "states/bs_samples.hpp"
#include "states/fock_state.hpp"
#include "states/noisy_fock_state.hpp"
#include "states/state_vector.hpp"
#include "states/state_vector_distribution.hpp"

#include <pybind11/pybind11.h>

#include <type_traits>

namespace engine_casters {

/// The classes handed over by value, beside BSSamples and BSDistribution (named below).
template <class T>
inline constexpr bool by_value =
    (std::is_same_v<T, FockState> || std::is_same_v<T, NoisyFockState> || std::is_same_v<T, AnnotatedFockState> ||
     std::is_same_v<T, Annotation> || std::is_same_v<T, StateVector> || std::is_same_v<T, StateVectorDistribution> ||
     std::is_same_v<T, PostSelect> || std::is_same_v<T, Source> || std::is_same_v<T, SourceSampler> ||
     std::is_same_v<T, SimpleSourceIterator>);

}  // namespace engine_casters

namespace pybind11::detail {

// BSSamples is bound as a class (opaque), never converted to a list.
template <>
class type_caster<BSSamples> : public owning_caster<BSSamples> {
 public:
  static constexpr auto name = const_name("lucerna.BSSamples");
};

template <>
class type_caster<BasicStateDistribution> : public owning_caster<BasicStateDistribution> {
 public:
  static constexpr auto name = const_name("lucerna.BSDistribution");
};

template <class T>
class type_caster<T, enable_if_t<engine_casters::by_value<T>>> : public owning_caster<T> {};

}  // namespace pybind11::detail
