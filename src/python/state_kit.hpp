#pragma once

// Binding kit shared by the Python state classes (FockState, NoisyFockState, AnnotatedFockState,
// StateVector) and by every class that takes or returns them. Every binding file that names a
// state or a BSSamples includes this header first: BSSamples must be opaque in every translation
// unit, or the vector would be converted to a list in some and bound as a class in others.
//
// Conventions that need no helper, because pybind11 3 applies them itself:
// - overloads are tried in registration order, first without and then with conversion;
// - members given py::is_operator() return NotImplemented when no overload matches (the
//   operators of the state classes are __eq__, __ne__, __mul__, __rmul__, __imul__, __add__,
//   __sub__ and __neg__); every other member raises TypeError;
// - int parameters refuse floats and take __index__ objects, bool takes NumPy booleans, lists of
//   int take any sequence but str and bytes (and iterables in the converting pass);
// - complex numbers go through pybind11/complex.h, included here so that every unit agrees;
// - texts are `const std::string&` parameters: str, bytes and bytearray load, None never does,
//   so a missing text cannot reach a parser;
// - py::classh without py::dynamic_attr(): no instance dict; no pickling members, so pickle
//   raises TypeError; __hash__ registered before __eq__ keeps the class hashable;
// - a member returning the receiver binds `T&` with py::return_value_policy::reference, which
//   gives back the receiver's own Python object (reference_internal would make it its own patient).

#include "states/bs_samples.hpp"
#include "states/fock_state.hpp"
#include "engine_casters.hpp"
#include "python_text.hpp"

#include <fmt/format.h>
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>


namespace py = pybind11;

/// Iterator over the per-mode photon counts of a state (Python class `ModeIterator`). It walks its
/// own copy of the photon code (inline up to 8 photons), so an in-place product of the state cannot
/// free the bytes under it; bind `__iter__` with py::keep_alive<0, 1>(). Outside any namespace: a
/// signature written before the class is registered names it by this bare engine name.
class mode_iterator {
 public:
  /// Starts at mode 0 of `state` (a NoisyFockState or AnnotatedFockState passes its `state()`).
  explicit mode_iterator(const FockState& state) : code_(state.code()), m_(state.m()) {}

  /// True once every mode was reported.
  bool done() const noexcept { return next_mode_ >= m_; }
  /// Photon count of the next mode; call only while !done().
  int next() noexcept {
    const unsigned char* c = code_.data();
    const std::size_t n = code_.size();
    int count = 0;
    // The code is sorted by mode: the photons of a mode are one run.
    while (pos_ < n && c[pos_] == next_mode_) ++pos_, ++count;
    ++next_mode_;
    return count;
  }

 private:
  FockState::code_buffer_t code_;
  std::size_t pos_ = 0;
  std::int32_t m_ = 0;
  std::int32_t next_mode_ = 0;
};

namespace pybind11::detail {
template <>
class type_caster<mode_iterator> : public owning_caster<mode_iterator> {};
}  // namespace pybind11::detail

namespace state_kit {

/// The text up to its first zero byte: how the engine reads a text handed over as a C string.
inline std::string_view c_text(const std::string& text) noexcept { return std::string_view(text.c_str()); }

/// Bounds of a Python slice over `m` modes.
struct SliceBounds {
  int start;
  int stop;
  int step;
};

/// Bounds as slice.indices(m) gives them (Python's ValueError for a zero step and TypeError for
/// bad bounds pass through); a step below 1 raises ValueError, since the engine slices go upwards.
inline SliceBounds slice_bounds(const py::slice& sl, int m) {
  py::ssize_t start = 0, stop = 0, step = 0, length = 0;
  if (!sl.compute(m, &start, &stop, &step, &length)) throw py::error_already_set();
  if (step < 1) throw std::invalid_argument("slice step must be at least 1");
  // After indices() start and stop lie in [-1, m]; a step beyond m selects what INT_MAX selects.
  step = std::min<py::ssize_t>(step, std::numeric_limits<int>::max());
  return {static_cast<int>(start), static_cast<int>(stop), static_cast<int>(step)};
}

/// Bounds of the slice form of set_slice: RuntimeError "set_slice does not support step!=1" unless
/// the step is 1.
inline SliceBounds set_slice_bounds(const py::slice& sl, int m) {
  py::ssize_t start = 0, stop = 0, step = 0, length = 0;
  if (!sl.compute(m, &start, &stop, &step, &length)) throw py::error_already_set();
  if (step != 1) throw std::runtime_error("set_slice does not support step!=1");
  return {static_cast<int>(start), static_cast<int>(stop), 1};
}

/// `__copy__`: a new object holding a copy of the engine value.
template <class T>
T copy_value(const T& value) {
  return value;
}

/// `__deepcopy__(memo)`: the same copy; the memo dict is neither read nor written.
template <class T>
T deep_copy_value(const T& value, const py::dict&) {
  return value;
}

/// `__str__` and `__repr__` of a state named `kind` ("FockState"): the engine's text form with the
/// format "{}" (python_text::text).
template <class T>
py::str state_text(const T& state, const char* kind) {
  return python_text::formatted(state, [&] { return fmt::format("the {} of {} modes", kind, state.m()); });
}

/// The same for a state whose annotations (or noise tags) can be hidden: the format "{:h}" where
/// `show_annotations` is false.
template <class T>
py::str state_text(const T& state, const char* kind, bool show_annotations) {
  return python_text::text(
      [&](auto out) { return show_annotations ? fmt::format_to(out, "{}", state) : fmt::format_to(out, "{:h}", state); },
      [&] { return fmt::format("the {} of {} modes", kind, state.m()); });
}

/// `__hash__`: the engine hash as an unsigned 64-bit Python int.
template <class T>
std::uint64_t hash_value(const T& value) noexcept {
  return value.hash();
}

/// Docstring of `merge(other)` shared by the three state classes.
inline constexpr const char* doc_merge =
    "\n:param other: a Fock state object of any type with the same number of modes than ``self``.\n"
    ":return: a new state containing the photons of ``self`` and ``other``. Its type is inferred from both "
    "states, so that it can hold all the information.\n"
    "\n"
    "  * A ``FockState`` photons are converted to {0} to give a ``NoisyFockState``.\n"
    "  * A ``NoisyFockState`` photons are converted to {_:`noise_tag`} for an ``AnnotatedFockState``.\n";

/// Docstring of `set_slice(other, start, end)` shared by the three state classes.
inline constexpr const char* doc_set_slice =
    "\nCreates a new state from ``self`` with a section replaced by an ``other`` state.\n"
    "\n"
    ":param other: The state replacing part of ``self``. It must have ``end - start`` modes.\n"
    ":param start: The first mode to replace.\n"
    ":param end: The last mode to replace (excluded).\n"
    ":return: A new state, promoted to the smallest possible type given ``self`` and ``other``, where modes "
    "from ``start`` to ``end`` come from ``other`` and the other modes from ``self``.\n";

}  // namespace state_kit
