// Python class BSSamples: a list of FockState with pybind11's vector-binding members, except
// that reading an element or iterating gives copies (a view into the vector would dangle once
// the list shrinks or grows), plus copies, in-place append and the compact text form.
#include "state_kit.hpp"

#include "bindings.hpp"
#include "live_iterator.hpp"
#include "states/bs_samples.hpp"

#include <pybind11/operators.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

using Diff = BSSamples::difference_type;

// Python index `i` of a list of `n` elements; negative counts from the end.
std::size_t wrap_index(Diff i, std::size_t n) {
  // A negative index is moved up by `n` once, then checked against [0, n). With n = 3, index -1
  // gives 2, while -4 and 3 both raise IndexError.
  if (i < 0) i += static_cast<Diff>(n);
  if (i < 0 || static_cast<std::size_t>(i) >= n) throw py::index_error();
  return static_cast<std::size_t>(i);
}

// Appends copies of the elements that `other` holds now; `other` may be `v` itself.
void append_copies(BSSamples& v, const BSSamples& other) {
  // The count is read before any push, so appending a list to itself copies it exactly once: 3
  // elements become 6.
  const std::size_t count = other.size();
  v.reserve(v.size() + count);  // no reallocation below, so `other` stays valid when it is `v`
  for (std::size_t i = 0; i < count; ++i) v.push_back(other[i]);
}

// `start` is the first index and `step` may be negative. Loops run `length` times instead of
// comparing against a stop value.
struct SliceRange {
  std::size_t start;
  Diff step;
  std::size_t length;
};

// slice.compute clamps the bounds to `n` by Python's rules. When it fails, the Python error is
// already set and is rethrown as is. For example, slice(None, None, -2) on 5 elements gives start
// 4, step -2 and length 3.
SliceRange slice_range(const py::slice& sl, std::size_t n) {
  py::ssize_t start = 0, stop = 0, step = 0, length = 0;
  if (!sl.compute(static_cast<py::ssize_t>(n), &start, &stop, &step, &length)) throw py::error_already_set();
  return {static_cast<std::size_t>(start), static_cast<Diff>(step), static_cast<std::size_t>(length)};
}

// The list members, in the order and with the texts of pybind11's vector binding.
void def_list_members(py::classh<BSSamples>& cls) {
  // pybind11 tries overloads in the order they are registered. The copy constructor therefore
  // precedes the iterable constructor, extend(BSSamples) precedes extend(iterable), and the slice
  // forms of item access come before the integer forms.
  cls.def(py::init<>())
      .def(py::init<const BSSamples&>(), "Copy constructor")
      .def(py::self == py::self)
      .def(py::self != py::self)
      .def(
          "count", [](const BSSamples& v, const FockState& x) { return std::count(v.begin(), v.end(), x); },
          py::arg("x"), "Return the number of times ``x`` appears in the list")
      .def(
          "remove",
          [](BSSamples& v, const FockState& x) {
            // Only the first equal state is erased. A state that is absent raises ValueError.
            const auto p = std::find(v.begin(), v.end(), x);
            if (p == v.end()) throw py::value_error();
            v.erase(p);
          },
          py::arg("x"), "Remove the first item from the list whose value is x. It is an error if there is no such item.")
      .def(
          "__contains__",
          [](const BSSamples& v, const FockState& x) { return std::find(v.begin(), v.end(), x) != v.end(); },
          py::arg("x"), "Return true the container contains ``x``")
      .def(
          "__repr__",
          [](const BSSamples& v) {
            // Each state's text is joined with ", " inside "BSSamples[...]". The second lambda
            // names the list by its size.
            return python_text::text([&](auto out) { return fmt::format_to(out, "BSSamples[{}]", fmt::join(v, ", ")); },
                                     [&] { return fmt::format("the BSSamples of {} states", v.size()); });
          },
          "Return the canonical string representation of this list.")
      .def(
          "append", [](BSSamples& v, const FockState& x) { v.push_back(x); }, py::arg("x"),
          "Add an item to the end of the list")
      .def(py::init([](const py::iterable& it) {
        // The length hint only reserves space. Each element is cast to a FockState by value, and a
        // refused element raises and drops the half-built list.
        BSSamples v;
        v.reserve(py::len_hint(it));
        for (py::handle h : it) v.push_back(h.cast<FockState>());
        return v;
      }))
      .def("clear", [](BSSamples& v) { v.clear(); }, "Clear the contents")
      .def("extend", &append_copies, py::arg("L"), "Extend the list by appending all the items in the given list")
      .def(
          "extend",
          [](BSSamples& v, const py::iterable& it) {
            // `old_size` marks where new elements start, so a failure can cut the list back to
            // exactly its previous contents.
            const std::size_t old_size = v.size();
            v.reserve(old_size + py::len_hint(it));
            try {
              for (py::handle h : it) v.push_back(h.cast<FockState>());
            } catch (...) {
              v.resize(old_size);  // all or nothing, whatever refused an element
              throw;
            }
          },
          py::arg("L"), "Extend the list by appending all the items in the given list")
      .def(
          "insert",
          [](BSSamples& v, Diff i, const FockState& x) {
            // After one wrap of a negative index, `i == size` is allowed and appends at the end.
            // With 3 elements, -1 inserts before the last element, while 4 or -4 raises
            // IndexError.
            if (i < 0) i += static_cast<Diff>(v.size());
            if (i < 0 || static_cast<std::size_t>(i) > v.size()) throw py::index_error();
            v.insert(v.begin() + i, x);
          },
          py::arg("i"), py::arg("x"), "Insert an item at a given position.")
      .def(
          "pop",
          [](BSSamples& v) {
            // Popping an empty list raises IndexError. Otherwise the last state is moved out
            // before the slot is dropped.
            if (v.empty()) throw py::index_error();
            FockState t = std::move(v.back());
            v.pop_back();
            return t;
          },
          "Remove and return the last item")
      .def(
          "pop",
          [](BSSamples& v, Diff i) {
            // The index wraps as it does for item access. Erasing shifts every later element down
            // by one.
            const std::size_t k = wrap_index(i, v.size());
            FockState t = std::move(v[k]);
            v.erase(v.begin() + static_cast<Diff>(k));
            return t;
          },
          py::arg("i"), "Remove and return the item at index ``i``")
      .def("__setitem__", [](BSSamples& v, Diff i, const FockState& x) { v[wrap_index(i, v.size())] = x; })
      .def(
          "__getitem__",
          [](const BSSamples& v, const py::slice& sl) {
            // A slice read returns a new BSSamples holding copies of the selected states, so
            // changing the result never touches `v`.
            const SliceRange r = slice_range(sl, v.size());
            BSSamples out;
            out.reserve(r.length);
            // For a negative step, adding it to the unsigned `k` wraps modulo the size type, which
            // still lands on k - 2 for a step of -2. The loop stops after `length` elements,
            // before any wrapped index is used.
            for (std::size_t i = 0, k = r.start; i < r.length; ++i, k += r.step) out.push_back(v[k]);
            return out;
          },
          py::arg("s"), "Retrieve list elements using a slice object")
      .def(
          "__setitem__",
          [](BSSamples& v, const py::slice& sl, const BSSamples& value) {
            // Assignment to a slice keeps the list's length, so the new values must match the
            // slice element for element. Assigning 2 values to v[::2] of a 5-element list, which
            // selects 3, raises RuntimeError.
            const SliceRange r = slice_range(sl, v.size());
            if (r.length != value.size())
              throw std::runtime_error("Left and right hand size of slice assignment have different sizes!");
            // Copy first: `value` may be `v` itself.
            const BSSamples copy(value);
            for (std::size_t i = 0, k = r.start; i < r.length; ++i, k += r.step) v[k] = copy[i];
          },
          "Assign list elements using a slice object")
      .def(
          "__delitem__",
          [](BSSamples& v, Diff i) { v.erase(v.begin() + static_cast<Diff>(wrap_index(i, v.size()))); },
          "Delete the list elements at index ``i``")
      .def(
          "__delitem__",
          [](BSSamples& v, const py::slice& sl) {
            // Each selected index is marked, then the survivors are moved down in order in one
            // pass and the tail is cut off. Deleting v[::2] from 5 elements marks 0, 2 and 4 and
            // keeps elements 1 and 3.
            const SliceRange r = slice_range(sl, v.size());
            std::vector<bool> gone(v.size(), false);
            for (std::size_t i = 0, k = r.start; i < r.length; ++i, k += r.step) gone[k] = true;
            std::size_t w = 0;
            for (std::size_t k = 0; k < v.size(); ++k)
              if (!gone[k]) v[w++] = std::move(v[k]);
            v.resize(w);
          },
          "Delete list elements using a slice object")
      .def("__getitem__", [](const BSSamples& v, Diff i) { return v[wrap_index(i, v.size())]; })
      .def(
          "__iter__",
          [](const BSSamples& v) { return live_iterator::elements(v); },
          py::keep_alive<0, 1>())
      .def("__bool__", [](const BSSamples& v) { return !v.empty(); }, "Check whether the list is nonempty")
      .def("__len__", [](const BSSamples& v) { return v.size(); });
}

}  // namespace

void register_bs_samples(py::module_& m) {
  using namespace state_kit;
  py::classh<BSSamples> cls(m, "BSSamples",
                            "Measured samples ordered container, suited to save a sample stream data acquisition.\n"
                            "\n"
                            "It basically acts like a list.");
  // The element iterator type for BSSamples is registered here, before the list members that hand
  // it out are defined below.
  live_iterator::register_list<BSSamples>();
  def_list_members(cls);
  // The copy and in-place members are added after the list members, so their overloads are tried
  // after those of def_list_members.
  cls.def("__copy__", &copy_value<BSSamples>)
      .def("__deepcopy__", &deep_copy_value<BSSamples>, py::arg("memo"))
      .def(
          "__iadd__",
          [](BSSamples& self, const BSSamples& other) -> BSSamples& {
            // The reference policy returns the same Python object. `+=` therefore rebinds the name
            // to the list it already had, not to a copy.
            append_copies(self, other);
            return self;
          },
          py::arg("other"), py::return_value_policy::reference)
      .def(
          "__iadd__",
          [](BSSamples& self, const py::list& other) -> BSSamples& {
            // Items before a bad one stay appended.
            for (py::handle h : other) self.push_back(h.cast<FockState>());
            // A BSSamples operand matches the overload above first, so this one serves plain
            // Python lists.
            return self;
          },
          py::arg("other"), py::return_value_policy::reference)
      .def("__str__", [](const BSSamples& v) { return fmt::format("{:10}", v); });
}
