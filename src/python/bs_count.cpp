// Python class BSCount: pybind11's map binding over a hash map from FockState to a count, plus
// copies, add, total, the text form, equality and an item reading (0 for an absent state).
// Iteration and the views hand out copies of the keys: a state changed in place from Python must
// never be one stored in the table.
#include "state_kit.hpp"

#include "bindings.hpp"
#include "live_iterator.hpp"
#include "states/fock_state.hpp"

#include <pybind11/stl_bind.h>

#include <fmt/format.h>

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

/// Occurrences of each measured state; counts wrap modulo 2^64.
using BSCount = std::unordered_map<FockState, unsigned long long>;

constexpr const char* kName = "BSCount";

}  // namespace

namespace pybind11::detail {
// Opaque, as PYBIND11_MAKE_OPAQUE makes it; the map binding's views are results too.
template <>
class type_caster<BSCount> : public owning_caster<BSCount> {};
template <>
class type_caster<std::unique_ptr<keys_view>> : public owning_unique_ptr_caster<keys_view> {};
template <>
class type_caster<std::unique_ptr<values_view>> : public owning_unique_ptr_caster<values_view> {};
template <>
class type_caster<std::unique_ptr<items_view>> : public owning_unique_ptr_caster<items_view> {};
}  // namespace pybind11::detail

namespace {

// The views of the map binding, walking the map with the checked iterators.
struct CountKeysView : py::detail::keys_view {
  explicit CountKeysView(const BSCount& count) : count(count) {}
  std::size_t len() override { return count.size(); }
  py::iterator iter() override { return live_iterator::keys(count, kName); }
  bool contains(const py::handle& k) override {
    return py::isinstance<FockState>(k) && count.contains(k.cast<const FockState&>());
  }
  const BSCount& count;
};

struct CountValuesView : py::detail::values_view {
  explicit CountValuesView(const BSCount& count) : count(count) {}
  std::size_t len() override { return count.size(); }
  py::iterator iter() override { return live_iterator::values(count, kName); }
  const BSCount& count;
};

struct CountItemsView : py::detail::items_view {
  explicit CountItemsView(const BSCount& count) : count(count) {}
  std::size_t len() override { return count.size(); }
  py::iterator iter() override { return live_iterator::items(count, kName); }
  const BSCount& count;
};

// Values are converted before keys, as in Python's dict iteration order; a refusal raises the
// cast error (RuntimeError) and drops the half-built map.
BSCount from_dict(const py::dict& d) {
  BSCount count;
  count.reserve(d.size());
  for (const auto& [key, value] : d) {
    const auto c = value.cast<unsigned long long>();
    count[key.cast<const FockState&>()] = c;
  }
  return count;
}

std::string count_name(const BSCount& count) { return fmt::format("the {} of {} states", kName, count.size()); }

py::str count_text(const BSCount& count) {
  return python_text::text(
      [&](auto out) {
        out = fmt::format_to(out, "{{\n");
        for (const auto& [s, c] : count) out = fmt::format_to(out, "  {}: {}\n", s, c);
        return fmt::format_to(out, "}}");
      },
      [&] { return count_name(count); });
}

// The map binding's text, written as the others are.
py::str count_repr(const BSCount& count) {
  return python_text::text(
      [&](auto out) {
        out = fmt::format_to(out, "{}{{", kName);
        bool first = true;
        for (const auto& [s, c] : count) {
          if (!first) out = fmt::format_to(out, ", ");
          out = fmt::format_to(out, "{}: {}", s, c);
          first = false;
        }
        return fmt::format_to(out, "}}");
      },
      [&] { return count_name(count); });
}

unsigned long long total(const BSCount& count) {
  unsigned long long sum = 0;
  for (const auto& entry : count) sum += entry.second;
  return sum;
}

}  // namespace

void register_bs_count(py::module_& m) {
  using namespace state_kit;
  auto cls = py::bind_map<BSCount, py::smart_holder>(m, kName);
  live_iterator::register_map<BSCount>();
  // Put in the place of the binding's own, which makes its text in a stream and copies it twice.
  py::setattr(cls, "__repr__",
              py::cpp_function(&count_repr, py::name("__repr__"), py::is_method(cls), py::sibling(py::none()),
                               "Return the canonical string representation of this map."));
  // Reading a missing state gives 0 (below), instead of raising KeyError.
  py::delattr(cls, "__getitem__");
  // The binding's own walks yield references into the table and dangle when it changes. They are
  // replaced in their place: the members that follow them are taken out and put back after.
  for (const char* name : {"__iter__", "keys", "values", "items"}) py::delattr(cls, name);
  const char* const following[] = {"__contains__", "__setitem__", "__delitem__", "__len__"};
  std::vector<py::object> kept;
  for (const char* name : following) {
    kept.push_back(cls.attr("__dict__")[name]);
    py::delattr(cls, name);
  }
  cls.def("__iter__", [](const BSCount& count) { return live_iterator::keys(count, kName); }, py::keep_alive<0, 1>())
      .def(
          "keys", [](const BSCount& count) -> std::unique_ptr<py::detail::keys_view> {
            return std::make_unique<CountKeysView>(count);
          },
          py::keep_alive<0, 1>())
      .def(
          "values", [](const BSCount& count) -> std::unique_ptr<py::detail::values_view> {
            return std::make_unique<CountValuesView>(count);
          },
          py::keep_alive<0, 1>())
      .def(
          "items", [](const BSCount& count) -> std::unique_ptr<py::detail::items_view> {
            return std::make_unique<CountItemsView>(count);
          },
          py::keep_alive<0, 1>());
  for (std::size_t i = 0; i < kept.size(); ++i) py::setattr(cls, following[i], kept[i]);

  cls.def(py::init<const BSCount&>(), py::arg("bscount"))
      .def("__copy__", &copy_value<BSCount>)
      .def("__deepcopy__", &deep_copy_value<BSCount>)
      .def(py::init(&from_dict), py::arg("bscount"))
      .def(
          "add",
          [](BSCount& count, const FockState& fs, unsigned long long value) {
            if (value != 0) count[fs] += value;
          },
          py::arg("fs"), py::arg("value"),
          "Increment the count of a given state. Zeroes are discarded.\n"
          "\n"
          ":param fs: Fock state\n"
          ":param value: Count to add\n")
      .def("total", &total,
           "Compute the total number of samples.\n"
           "\n"
           ":return: The sum of occurrences of all contained states\n")
      .def("__str__", &count_text)
      .def("__eq__", [](const BSCount& a, const BSCount& b) { return a == b; }, py::is_operator())
      .def("__ne__", [](const BSCount& a, const BSCount& b) { return a != b; }, py::is_operator())
      .doc() =
      "Measured sample count data structure. For given states, holds a positive number of occurrence.\n"
      "\n"
      ":param bscount: (optional) Another BSCount, or a dictionary whose keys are all FockState objects and whose "
      "values are all positive integers\n";
  // A read never adds an entry: an absent state counts 0.
  cls.def("__getitem__", [](const BSCount& count, const FockState& fs) {
    const auto it = count.find(fs);
    return it == count.end() ? 0ULL : it->second;
  });
}
