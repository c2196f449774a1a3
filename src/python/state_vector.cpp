// Python class StateVector.
#include "state_kit.hpp"

#include "bindings.hpp"
#include "states/any_fock_state.hpp"
#include "states/fock_state.hpp"
#include "states/state_vector.hpp"
#include "states/state_vector_measure.hpp"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using amplitude_t = StateVector::amplitude_t;
using Component = std::pair<AnyFockState, amplitude_t>;

// Iterators walk a copy of the components taken when they were made, so that a later change of
// the vector (an in-place operator, a normalisation) cannot invalidate them; each step hands its
// copy over to the new Python object.
struct ComponentIterator {
  // The components copied when the iterator was made, in the vector's own order; `__next__` moves
  // each one out as it goes.
  std::vector<Component> items;
  // Index of the next component to hand out; it equals items.size() once the iterator is
  // exhausted.
  std::size_t next = 0;
};

// The same kind of snapshot as ComponentIterator, but holding only the states, for `keys`.
struct StateIterator {
  std::vector<AnyFockState> items;
  std::size_t next = 0;
};

// Copies every (state, amplitude) pair through begin_unnormalized, so the snapshot holds the
// amplitudes as they are stored. `__iter__` normalises the vector before calling it;
// `unnormalized_iterator` does not.
ComponentIterator components_of(const StateVector& v) {
  ComponentIterator it;
  // One slot per component, so the loop never reallocates.
  it.items.reserve(v.size());
  for (auto c = v.begin_unnormalized(); c != v.end(); ++c) it.items.emplace_back(c->first, c->second);
  return it;
}

// Copies only the states, with no amplitudes and no normalisation, in the same order as
// components_of.
StateIterator states_of(const StateVector& v) {
  StateIterator it;
  it.items.reserve(v.size());
  for (auto c = v.begin_unnormalized(); c != v.end(); ++c) it.items.push_back(c->first);
  return it;
}

// Serves both `__str__` and `__repr__`. The lambda gives a description naming the component count,
// such as "the StateVector of 2 components", in the manner of state_kit::state_text for a single
// state.
py::str vector_text(const StateVector& v) {
  return python_text::formatted(v, [&] { return fmt::format("the StateVector of {} components", v.size()); });
}

}  // namespace

namespace pybind11::detail {
// Both snapshot structs get the owning_caster that mode_iterator gets in state_kit.hpp, so each
// Python iterator object holds its own snapshot.
template <>
class type_caster<ComponentIterator> : public owning_caster<ComponentIterator> {};
template <>
class type_caster<StateIterator> : public owning_caster<StateIterator> {};
}  // namespace pybind11::detail

namespace {

// register_state_vector calls this before any `__iter__`, `unnormalized_iterator` or `keys` can
// run, because their py::cast needs these classes to be registered already.
void register_iterators() {
  // Not module attributes: like pybind11's own iterators, they exist only as results.
  py::classh<ComponentIterator>(py::handle(), "iterator", py::module_local())
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](ComponentIterator& it) {
        // Once `next` reaches the end it stays there, so every later call also raises
        // StopIteration.
        if (it.next == it.items.size()) throw py::stop_iteration();
        // The item is moved rather than copied: `next` has already passed its slot, so that slot
        // is never read again.
        return result_cast::element(std::move(it.items[it.next++]));
      });
  // The state-only iterator for `keys`, built the same way.
  py::classh<StateIterator>(py::handle(), "iterator", py::module_local())
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](StateIterator& it) {
        // Same end test as the component iterator.
        if (it.next == it.items.size()) throw py::stop_iteration();
        // As above, the slot is moved out because it is never revisited.
        return result_cast::element(std::move(it.items[it.next++]));
      });
}

using ComponentIter = py::typing::Iterator<Component>;
using StateIter = py::typing::Iterator<AnyFockState>;

// sv[state]: the amplitude, 0 for a state that is not a component. A read leaves the vector as it
// was: no null component is inserted and the normalised flag stays.
amplitude_t amplitude_of(const StateVector& v, const AnyFockState& s) {
  // Example: with sv = 0.2·|1,0>, sv[|0,1>] gives 0j and sv[|1,0>] gives 0.2.
  return v.hasComponent(s) ? v.at(s) : amplitude_t{};
}

// The tensor power; the engine counts the exponent in 32 bits, so a larger one is refused
// rather than cut to its low bits.
StateVector power(const StateVector& v, std::uint64_t k) {
  // 4294967295 is the largest std::uint32_t. Without this check, 2**32 would reach the engine as
  // 0. Because the parameter is unsigned, a negative Python int never loads.
  if (k > std::numeric_limits<std::uint32_t>::max())
    throw std::invalid_argument("Power must be at most 4294967295");
  // The check above makes this narrowing exact.
  return v.pow(static_cast<std::uint32_t>(k));
}

// Multiplies into a new value and assigns it back, then returns the receiver, so the `reference`
// policy hands Python back the same object.
StateVector& scale_in_place(StateVector& v, amplitude_t c) {
  v = v * c;
  return v;
}

}  // namespace

void register_state_vector(py::module_& m) {
  using namespace state_kit;
  using SV = StateVector;
  // The policy given to every in-place operator below.
  constexpr auto in_place = py::return_value_policy::reference;
  // Must come first: the iterator classes have to exist before any binding below can cast an
  // iterator.
  register_iterators();

  py::classh<SV> cls(m, "StateVector");
  // Overloads are tried in registration order. The constructors take a state, then a text, then a
  // list of photon counts; the text is cut at its first zero byte by c_str. `__getitem__` looks up
  // a state before it tries an index. The int and double `__mul__`, `__rmul__` and `__imul__`
  // overloads come before the complex one because the complex caster accepts only complex objects
  // in the non-converting pass. `__pow__` has no py::is_operator(), so a wrong operand raises
  // TypeError.
  cls.def(py::init<>())
      .def(py::init([](const AnyFockState& s) { return SV(s); }), py::arg("fock_state"))
      .def(py::init([](const std::string& text) { return SV(AnyFSUtils::parse(text.c_str())); }))
      .def(py::init([](const std::vector<int>& counts) { return SV(AnyFockState(FockState(counts))); }))
      .def("__eq__", [](const SV& a, const SV& b) { return a == b; }, py::is_operator())
      .def("__ne__", [](const SV& a, const SV& b) { return a != b; }, py::is_operator())
      .def("__getitem__", &amplitude_of)
      .def("__getitem__", [](const SV& v, std::uint64_t i) { return v.componentAt(i); })
      .def(
          "__iter__",
          [](SV& v) {
            // Normalising rewrites the stored amplitudes, which is why the receiver is not const.
            // With the docstring's 0.1 and 0.2, the norm is sqrt(0.05) ≈ 0.2236, giving 0.447 and
            // 0.894.
            v.normalize();
            // The Iterator alias only types the result for signatures; the object is the cast
            // snapshot.
            return ComponentIter(py::cast(components_of(v)));
          },
          "Iterate over the (state, amplitude) pairs of the state vector, normalising the amplitudes first.\n"
          "\n"
          ">>> import lucerna as lc\n"
          ">>> sv = 0.1*lc.StateVector([0,1]) + 0.2*lc.StateVector([1,0])\n"
          ">>> for state, amplitude in sv:\n"
          "...     print(state, amplitude)\n"
          "|1,0> (0.8944271909999159+0j)\n"
          "|0,1> (0.4472135954999579+0j)\n")
      .def(
          "unnormalized_iterator", [](const SV& v) { return ComponentIter(py::cast(components_of(v))); },
          "Iterate over the (state, amplitude) pairs of the state vector without normalising the amplitudes.\n"
          "\n"
          ">>> import lucerna as lc\n"
          ">>> sv = 0.1*lc.StateVector([0,1]) + 0.2*lc.StateVector([1,0])\n"
          ">>> for state, amplitude in sv.unnormalized_iterator():\n"
          "...     print(state, amplitude)\n"
          "|1,0> (0.2+0j)\n"
          "|0,1> (0.1+0j)\n")
      .def(
          "keys", [](const SV& v) { return StateIter(py::cast(states_of(v))); },
          "Iterates over the states composing the state vector without normalising the amplitudes")
      .def("__contains__", &SV::hasComponent)
      .def("__len__", &SV::size)
      .def("__str__", &vector_text)
      .def("__repr__", &vector_text)
      .def("__hash__", &hash_value<SV>)
      .def("__copy__", &copy_value<SV>)
      .def("__deepcopy__", &deep_copy_value<SV>)
      .def("__add__", [](const SV& v, const SV& o) { return v + o; }, py::is_operator())
      .def("__iadd__", [](SV& v, const SV& o) -> SV& { return v += o; }, py::is_operator(), in_place)
      .def("__add__", [](const SV& v, const AnyFockState& s) { return v + s; }, py::is_operator())
      .def("__iadd__", [](SV& v, const AnyFockState& s) -> SV& { return v += s; }, py::is_operator(), in_place)
      .def("__radd__", [](const SV& v, const AnyFockState& s) { return s + v; }, py::is_operator())
      .def("__sub__", [](const SV& v, const SV& o) { return v - o; }, py::is_operator())
      .def("__isub__", [](SV& v, const SV& o) -> SV& { return v -= o; }, py::is_operator(), in_place)
      .def("__sub__", [](const SV& v, const AnyFockState& s) { return v - s; }, py::is_operator())
      .def("__rsub__", [](const SV& v, const AnyFockState& s) { return s - v; }, py::is_operator())
      .def("__isub__", [](SV& v, const AnyFockState& s) -> SV& { return v -= s; }, py::is_operator(), in_place)
      .def("__neg__", [](const SV& v) { return -v; }, py::is_operator())
      .def("__mul__", [](const SV& v, int k) { return v * amplitude_t(k, 0); }, py::is_operator())
      .def("__mul__", [](const SV& v, double x) { return v * amplitude_t(x, 0); }, py::is_operator())
      .def("__mul__", [](const SV& v, amplitude_t c) { return v * c; }, py::is_operator())
      .def("__mul__", [](const SV& v, const AnyFockState& s) { return v * s; }, py::is_operator())
      .def("__rmul__", [](const SV& v, int k) { return amplitude_t(k, 0) * v; }, py::is_operator())
      .def("__rmul__", [](const SV& v, double x) { return amplitude_t(x, 0) * v; }, py::is_operator())
      .def("__rmul__", [](const SV& v, amplitude_t c) { return c * v; }, py::is_operator())
      .def("__rmul__", [](const SV& v, const AnyFockState& s) { return s * v; }, py::is_operator())
      .def(
          "__imul__", [](SV& v, int k) -> SV& { return scale_in_place(v, amplitude_t(k, 0)); }, py::is_operator(),
          in_place)
      .def(
          "__imul__", [](SV& v, double x) -> SV& { return scale_in_place(v, amplitude_t(x, 0)); }, py::is_operator(),
          in_place)
      .def("__imul__", &scale_in_place, py::is_operator(), in_place)
      .def("__imul__", [](SV& v, const AnyFockState& s) -> SV& { return v *= s; }, py::is_operator(), in_place)
      .def("__mul__", [](const SV& v, const SV& o) { return v * o; }, py::is_operator())
      .def("__pow__", &power)
      .def("normalize", &SV::normalize, "Normalize the amplitudes")
      .def_property_readonly(
          "is_normalized", &SV::isNormalized,
          ":return: `True` if the state vector remained unchanged since the previous normalisation, `False` "
          "otherwise.")
      .def_property_readonly("m", &SV::modeCount,
                             ":return: The number of modes in the state\n"
                             "\n"
                             ">>> import lucerna as lc\n"
                             ">>> lc.StateVector(\"|1,0>\").m\n"
                             "2\n")
      .def_property_readonly("n", &SV::n,
                             ":return: A set of all the different photon counts in the states of the vector\n"
                             "\n"
                             ">>> import lucerna as lc\n"
                             ">>> sv = 0.1*lc.StateVector([0,1]) + 0.2*lc.StateVector([2,0]) + "
                             "0.5*lc.StateVector([1,0])\n"
                             ">>> print(sv.n)\n"
                             "{1, 2}\n")
      // The drawn states are copied out: Python may keep them after the vector changes.
      .def(
          "sample", [](SV& v) { return AnyFockState(sample(v)); },
          "Retrieve one sample following the normalised probability amplitudes\n\n:return: The sampled state\n")
      .def(
          "samples",
          [](SV& v, std::uint64_t count) {
            // `count` is unsigned, so a negative count is refused at conversion.
            const auto drawn = samples(v, count);
            // Each drawn element is converted into an owned AnyFockState as the list is built.
            return std::vector<AnyFockState>(drawn.begin(), drawn.end());
          },
          py::arg("count"),
          "Generate an ordered list of samples following the normalised probability amplitudes\n\n"
          ":param count: The number of expected samples\n"
          ":return: A list of samples of size `count`\n")
      .def("measure", &measure, py::arg("modes"),
           "Measure the state vector on a set of modes, actually collapsing a part of the wave function.\n"
           "\n"
           ">>> import lucerna as lc\n"
           ">>> sv = lc.StateVector(\"|0,1,1>\") + lc.StateVector(\"|1,1,0>\")\n"
           ">>> for detection, (probability, remaining) in sv.measure([0]).items():\n"
           "...     print(detection, probability, remaining)\n"
           "|0> 0.4999999999999999 |1,1>\n"
           "|1> 0.4999999999999999 |1,0>\n"
           "\n"
           ":param modes: a list of modes where the measurement is performed\n"
           ":return: a dictionary of the possible measurement results, each with its probability and the remaining "
           "state vector\n");

  // Set after all bindings. The single `fock_state` parameter described here stands for the three
  // one-argument constructors, of which only the state one is named `fock_state`.
  cls.doc() =
      "State vector is a superposition of Fock states\n"
      "\n"
      ":param fock_state: (optional) an initial state: a constructed ``FockState``, the text form of a state, "
      "or a list of integers giving the number of photons in each mode\n"
      "\n"
      ">>> import lucerna as lc\n"
      ">>> empty_sv = lc.StateVector()\n"
      ">>> s = lc.FockState(\"|1,0,1,0>\")\n"
      ">>> sv1 = lc.StateVector(s)\n"
      ">>> sv2 = lc.StateVector([1, 0, 1, 0])\n"
      ">>> sv3 = lc.StateVector(\"|1,0,1,0>\")\n"
      ">>> assert sv1 == sv2 and sv1 == sv3\n";
}
