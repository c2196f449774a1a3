// Python class PostSelect.
#include "state_kit.hpp"

#include "bindings.hpp"
#include "postselect/post_select.hpp"
#include "states/annotated_fock_state.hpp"
#include "states/fock_state.hpp"
#include "states/noisy_fock_state.hpp"

#include <algorithm>
#include <climits>
#include <set>
#include <string>
#include <vector>

namespace {

// The engine computes the budget left as total - n in an int, which wraps round (to a large budget)
// for totals near INT_MIN. Clamped to INT_MIN + n, the budget left stays below every photon
// difference the conditions compare it with, exactly as the true, lower value would.
int bounded_total(const FockState& state, int total_photon_count) {
  // The max is taken in long long, so INT_MIN + n cannot itself overflow. Take a 3-photon state
  // with total INT_MIN: the result is INT_MIN + 3, so the engine's total - n comes out as exactly
  // INT_MIN instead of wrapping round. A total of 5 is at least INT_MIN + 3, so it passes through
  // unchanged.
  return std::max<long long>(total_photon_count, static_cast<long long>(INT_MIN) + state.n());
}

// Evaluates the predicate with a caller-supplied total photon count, after bounded_total has
// clamped it. All three two-argument __call__ overloads go through here, while the one-argument
// overloads call the predicate with no total.
bool passes(const PostSelect& ps, const FockState& state, int total_photon_count) {
  return ps(state, bounded_total(state, total_photon_count));
}

// Each docstring here is passed as the last argument of its .def below; only the first __call__
// overload carries doc_call.
constexpr const char* doc_call =
    "\nReturns whether a state validates the defined post-selection logic.\n"
    "\n"
    ":param state: The basic state to post-select\n"
    ":return: ``True`` if the state validates the post-selection logic, ``False`` otherwise.\n";

constexpr const char* doc_apply_permutation =
    "\nApplies a permutation to all conditions and updates the current instance.\n"
    "\n"
    ":param perm_vector: The permutation vector to apply (as given by a permutation component's ``perm_vector``)\n"
    ":param first_mode: The first mode the permutation applies to (default 0)\n";

constexpr const char* doc_shift_modes =
    "\nShifts all mode indexes of all conditions and updates the current instance.\n"
    "\n"
    ":param shift: The value added to every mode index\n";

// Bound as can_compose_with, whose check is done by PostSelect::isAllSubsetOrIndependent.
constexpr const char* doc_can_compose_with =
    "\nChecks whether all conditions are compatible with a composition on the given modes. Compatible means that "
    "the mode list is either a subset of, or disjoint from, the mode list of every condition.\n"
    "\n"
    ":param modes: The mode list to check\n"
    ":return: ``True`` if the composition is compatible, ``False`` otherwise.\n";

constexpr const char* doc_merge_conditions =
    "\nMerges another PostSelect with an AND operator and updates the current instance.\n"
    "\n"
    ":param other: Another PostSelect instance\n";

constexpr const char* doc_is_independent_with =
    "\nChecks whether another PostSelect instance is independent of the current one. Independent means that the "
    "two share no mode in their conditions.\n"
    "\n"
    ":param other: Another PostSelect instance\n"
    ":return: ``True`` if both instances are independent, ``False`` otherwise.\n";

// This class docstring is assigned through cls.doc() after every method is bound; its examples use
// the symbol form of the operators, the same form the printed text uses.
constexpr const char* doc_class = R"doc(
PostSelect is a callable post-selection predicate over basic states, meant to filter out unwanted states. It gives a
readable description of any post-selection logic.

:param expression: The text form of the post-selection logic.

Condition syntax
----------------

A condition is written ``[mode list] <operator> <photon count>``; every expression holds at least one condition.

- ``mode list``: the text form of a list of integers. It must be a set (no mode twice) of mode indexes, each 0 or
  greater.
- ``operator``: one of

  - ``==`` equal
  - ``>`` greater than
  - ``>=`` greater or equal to
  - ``<`` less than
  - ``<=`` less or equal to

- ``photon count``: a non-negative integer.

Logic operators
---------------

Conditions combined by one logic operator form a condition group. Groups can be put between parentheses and nested.

- AND, written ``AND``, ``and`` or ``&``, combines two groups or more;
- OR, written ``OR``, ``or`` or ``|``, combines two groups or more;
- XOR, written ``XOR``, ``xor`` or ``^``, combines two groups or more;
- NOT, written ``NOT`` or ``!``, stands in front of a group.

The symbol form (``&``, ``|``, ``^``, ``!``) is the one used when a PostSelect is printed.
Different operators cannot be mixed within one group: parentheses must make the order explicit.

Examples
--------

>>> import lucerna as lc
>>> ps = lc.PostSelect("[0,1] == 1 & [2] > 1")
>>> ps(lc.FockState([0, 1, 2]))
True
>>> ps(lc.FockState([0, 1, 0]))
False
>>> ps(lc.FockState([1, 1, 2]))
False

>>> ps = lc.PostSelect("([0,1] == 1 & [2] > 1) | [2] == 0")
>>> ps(lc.FockState([0, 1, 1]))
False
>>> ps(lc.FockState([0, 1, 0]))
True
>>> ps(lc.FockState([1, 1, 2]))
False
)doc";

// The text of the conditions, as long as the expression it was read from: shown cut in a message.
py::str post_select_text(const PostSelect& ps) {
  // toString is called once and its result is held, because python_text::text may call the writer
  // twice, once to measure and once to fill the str. Both passes must write the same bytes, or
  // Fill's exact check raises "changed as it was written".
  const std::string text = ps.toString();
  // The name is built only when a long text is refused for lack of memory, so this second lambda
  // does no work on the usual path.
  return python_text::text([&](fmt::appender out) { out = std::copy(text.begin(), text.end(), out); },
                           [&] { return std::string("the PostSelect conditions"); });
}

}  // namespace

// Binds PostSelect to the module. The six __call__ overloads cover three state types, each with
// and without a total photon count; NoisyFockState and AnnotatedFockState are reduced to their
// state() before the predicate sees them.
void register_post_select(py::module_& m) {
  using namespace state_kit;
  // py::classh registers the class with pybind11's smart holder.
  py::classh<PostSelect> cls(m, "PostSelect");
  // pybind11 tries the __call__ overloads in the order they are defined here, so a one-argument
  // call matches the first form whose state type it accepts. A call that also passes
  // total_photon_count can match only the last three.
  cls.def(py::init<>())
      .def(py::init<const std::string&>(), py::arg("expression"))
      .def(
          "__call__", [](const PostSelect& ps, const FockState& state) { return ps(state); }, py::arg("state"),
          doc_call)
      .def("__call__", [](const PostSelect& ps, const NoisyFockState& state) { return ps(state.state()); },
           py::arg("state"))
      .def("__call__", [](const PostSelect& ps, const AnnotatedFockState& state) { return ps(state.state()); },
           py::arg("state"))
      .def("__call__", [](const PostSelect& ps, const FockState& state, int total) { return passes(ps, state, total); },
           py::arg("state"), py::arg("total_photon_count"))
      .def(
          "__call__",
          [](const PostSelect& ps, const NoisyFockState& state, int total) { return passes(ps, state.state(), total); },
          py::arg("state"), py::arg("total_photon_count"))
      .def(
          "__call__",
          [](const PostSelect& ps, const AnnotatedFockState& state, int total) {
            // Only the plain state of an annotated state reaches the predicate; its annotations
            // take no part in the check.
            return passes(ps, state.state(), total);
          },
          py::arg("state"), py::arg("total_photon_count"))
      .def("__str__", &post_select_text)
      .def("__repr__", &post_select_text)
      // A plain method, not an operator: comparing with another type raises TypeError.
      .def("__eq__", [](const PostSelect& a, const PostSelect& b) { return a == b; })
      .def("__copy__", &copy_value<PostSelect>)
      .def("__deepcopy__", &deep_copy_value<PostSelect>)
      .def_property_readonly("modes", &PostSelect::getModes)
      .def("clear", &PostSelect::clear, "Clear all existing conditions")
      .def("apply_permutation", &PostSelect::applyPermutation, py::arg("perm_vector"), py::arg("first_mode") = 0,
           doc_apply_permutation)
      .def("shift_modes", &PostSelect::shiftModes, py::arg("shift"), doc_shift_modes)
      .def("can_compose_with", &PostSelect::isAllSubsetOrIndependent, py::arg("modes"), doc_can_compose_with)
      .def("merge", &PostSelect::merge, py::arg("other"), doc_merge_conditions)
      .def_property_readonly(
          "has_condition", [](const PostSelect& ps) { return !ps.empty(); },
          "Returns True if at least one condition is defined")
      .def("is_independent_with", &PostSelect::isIndependentWith, py::arg("other"), doc_is_independent_with);
  cls.doc() = doc_class;
}
