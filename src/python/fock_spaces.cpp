// Python classes FSMask, FSArray and FSMap, and the attribute npos.
#include "state_kit.hpp"

#include "bindings.hpp"
#include "convert.hpp"
#include "live_iterator.hpp"
#include "states/fock_state.hpp"
#include "states/fs_array.hpp"
#include "states/fs_map.hpp"
#include "states/fs_mask.hpp"

#include <fmt/format.h>

#include <complex>
#include <functional>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using convert::ComplexArray;
using convert::ComplexBufferRef;
using convert::MatrixView;

// A state that owns its photon code: a state of more than 8 photons read from an array views the
// array's buffer, which must not outlive the array.
FockState owning(const FockState& s) { return FockState(s); }

// Iterator over an FsArray whose items own their photon codes.
struct OwningStateIterator {
  FsArray::const_iterator it;

  // Each dereference copies the state through owning, so an item handed to Python keeps its own
  // photon code: a 9-photon state would otherwise view the array's buffer and dangle once the
  // array is freed.
  FockState operator*() const { return owning(*it); }
  OwningStateIterator& operator++() {
    ++it;
    return *this;
  }
  // Only equality is defined, on the underlying FsArray iterators, so a range of these ends when
  // its begin iterator reaches the end iterator.
  bool operator==(const OwningStateIterator& other) const { return it == other.it; }
};

// The engine map with the two arrays it points into; the Python object keeps them alive.
struct LayerMap {
  // Members initialise in declaration order, parent and current before map, and map's first
  // argument goes through checked, so a mismatched pair throws before FsMap's constructor ever
  // sees it.
  LayerMap(const FsArray& parent_, const FsArray& current_, bool generate)
      : parent(&parent_), current(&current_), map(checked(parent_, current_), current_, generate) {}

  // Returns parent unchanged so that the check can run inside the member initialiser list. For
  // example, parent m=3 n=2 with current m=3 n=1 passes, while current m=3 n=2 throws
  // std::invalid_argument.
  static const FsArray& checked(const FsArray& parent, const FsArray& current) {
    if (parent.m() != current.m() || parent.n() != current.n() + 1)
      throw std::invalid_argument(fmt::format(
          "FSMap: fsa_parent (m={} n={}) must have the modes of fsa_current (m={} n={}) and one photon more",
          parent.m(), parent.n(), current.m(), current.n()));
    return parent;
  }

  // Not owned: the FSMap binding's keep_alive<1, 2> and keep_alive<1, 3> keep both Python arrays
  // alive as long as the map.
  const FsArray* parent;
  const FsArray* current;
  FsMap map;
};

// The check refuses any buffer shorter than the space, e.g. 5 coefficients for a 6-state array; a
// longer buffer passes the check.
void norm_coefs(const FsArray& fsa, ComplexBufferRef coefs) {
  if (coefs.size < fsa.count())
    throw std::invalid_argument(
        fmt::format("norm_coefs: the array holds {} coefficients, the space has {} states", coefs.size, fsa.count()));
  fsa.norm_coefs(coefs.data);
}

// One SLOS step, after every length check that keeps the engine's loop inside the arrays.
void compute_slos_layer(const LayerMap& lm, convert::ViewArg<MatrixView<std::complex<double>>> unitary, int m,
                        unsigned int mk, ComplexBufferRef out, const ComplexArray& in) {
  const FsMap& map = lm.map;
  const auto& u = *unitary;
  if (m != map.m())
    throw std::invalid_argument(fmt::format("compute_slos_layer: m = {} differs from the map's m = {}", m, map.m()));
  // The unitary needs exactly m columns and at least m rows, so 4x3 passes for m = 3 while 3x4 is
  // refused.
  if (u.cols() != m || u.rows() < m)
    throw std::invalid_argument(fmt::format("compute_slos_layer: the unitary is {}x{}, it must have {} columns and "
                                            "at least {} rows",
                                            u.rows(), u.cols(), m, m));
  // mk must name one of the m modes: for m = 3 only 0, 1 and 2 pass.
  if (mk >= static_cast<unsigned int>(m))
    throw std::invalid_argument(fmt::format("compute_slos_layer: input mode {} out of range for {} modes", mk, m));
  const std::size_t out_count = out.length;
  // The input's length is counted along its first dimension only.
  const std::size_t in_count = convert::first_dim(in);
  // The output must have room for a coefficient of every state of the parent array, which has one
  // photon more.
  if (out_count < lm.parent->count())
    throw std::invalid_argument(fmt::format(
        "compute_slos_layer: the output array holds {} coefficients, {} are needed", out_count, lm.parent->count()));
  // The input may be shorter than the map but never longer, so the engine reads no coefficient
  // past the map's states.
  if (in_count > map.count())
    throw std::invalid_argument(fmt::format(
        "compute_slos_layer: the input array holds {} coefficients, at most {} are allowed", in_count, map.count()));
  // The row stride of the unitary's data stands for the row length, so that a strided view reads right.
  map.compute_slos_layer(u.data(), static_cast<int>(u.outerStride()), mk, out.data, out_count, in.data(), in_count);
}

constexpr const char* kMaskDoc =
    "FSMask handles a list of simple conditions used to decide whether a state is masked or not.\n"
    "\n"
    ":param m: The number of modes the mask applies to\n"
    ":param n: The number of expected photons in the state\n"
    ":param conditions: A list of conditions. Each condition is a string where each character stands for a mode:\n"
    "    an integer gives the number of expected photons in this mode, a blank or a '*' means that any value fits\n"
    "    (e.g. \"10*\": one photon in the first mode, none in the second, any number in the third).\n"
    "    Several conditions act as an \"or\".\n"
    ":param unbounded_modes: The list of modes whose photon count may exceed the number given in the conditions\n";

constexpr const char* kMatchDoc =
    "Checks whether a given Fock state matches the mask.\n"
    "\n"
    ">>> import lucerna as lc\n"
    ">>> mask = lc.FSMask(3, 2, [\"101\"])\n"
    ">>> print(mask.match(lc.FockState([1, 0, 1])))\n"
    "True\n"
    ">>> print(mask.match(lc.FockState([1, 0, 0]), allow_missing=False))\n"
    "False\n"
    ">>> print(mask.match(lc.FockState([1, 0, 0])))\n"
    "True\n"
    "\n"
    ":param fs: The Fock state to check\n"
    ":param allow_missing: If True, the photon number in each condition is the maximum allowed, otherwise the check\n"
    "    is strict. Defaults to True.\n"
    ":return: True if the state matches any of the conditions, False otherwise\n";

constexpr const char* kArrayDoc =
    "FSArray iterates on a Fock space of any size, yielding every element once, in orbion natural order.\n"
    "When masked, it iterates only over the matching elements, which saves time and memory in some computations.\n"
    "\n"
    ">>> import lucerna as lc\n"
    ">>> mask = lc.FSMask(3, 3, [\"1**\"])\n"
    ">>> for fs in lc.FSArray(3, 3, mask):\n"
    "...     print(fs)\n"
    "|1,2,0>\n"
    "|1,1,1>\n"
    "|1,0,2>\n"
    "\n"
    ":param m: The number of optical modes\n"
    ":param n: The number of photons\n"
    ":param mask: An optional mask hiding part of the Fock space\n";

constexpr const char* kNormCoefsDoc =
    "Normalises a vector of complex values with coefficients equal to the square root of the product of the\n"
    "factorials of the photon counts in each mode of the represented states.\n"
    "\n"
    "For instance, for an array over |3,0>, |2,1> and |0,3>, the coefficients are sqrt(3!0!) = sqrt(6),\n"
    "sqrt(2!1!) = sqrt(2) and sqrt(0!3!) = sqrt(6).\n";

}  // namespace

void register_fock_spaces(py::module_& m) {
  // The value that find returns for a state that is not in the array, exposed as a Python int so
  // callers can compare against it.
  m.attr("npos") = py::int_(fs_npos);

  py::classh<FsMask>(m, "FSMask")
      .def(py::init([](int modes, int n, std::list<std::string> conditions) {
             return FsMask(modes, n, std::move(conditions));
           }),
           py::arg("m"), py::arg("n"), py::arg("conditions"))
      .def(py::init([](int modes, int n, std::list<std::string> conditions, const std::vector<int>& unbounded) {
             return FsMask(modes, n, std::move(conditions), unbounded);
           }),
           py::arg("m"), py::arg("n"), py::arg("conditions"), py::arg("unbounded_modes"))
      .def("match", &FsMask::match, py::arg("fs"), py::arg("allow_missing") = true, kMatchDoc)
      .doc() = kMaskDoc;

  // The Python range type over OwningStateIterator is registered here, before __iter__ below
  // returns ranges of that type.
  live_iterator::register_range<OwningStateIterator>();
  py::classh<FsArray>(m, "FSArray")
      // Built in place: a copy would count the (masked) states once more.
      .def(py::init([](int modes, int n, std::optional<std::reference_wrapper<const FsMask>> mask) {
             // The mask is taken by reference, not converted to a copy; None leaves the optional
             // empty and builds the unmasked space.
             return mask ? make_held<FsArray>(modes, n, mask->get()) : make_held<FsArray>(modes, n);
           }),
           py::arg("m"), py::arg("n"), py::arg("mask") = py::none())
      .def("__getitem__", [](const FsArray& fsa, unsigned long long idx) { return owning(fsa[idx]); }, py::arg("idx"))
      .def(
          "__iter__",
          [](const FsArray& fsa) {
            // The range holds iterators into fsa, and keep_alive<0, 1> keeps the array alive as
            // long as the returned range exists.
            return live_iterator::range(OwningStateIterator{fsa.begin()}, OwningStateIterator{fsa.end()});
          },
          py::keep_alive<0, 1>())
      .def("find", &FsArray::find_idx, py::arg("fs"),
           "Finds the index of a state in orbion natural order.\n"
           "\n"
           ":param fs: A Fock state\n"
           ":return: Its index, or npos when the state is not in the array\n")
      .def("count", &FsArray::count,
           ":return: The size of the represented Fock space, i.e. the number of elements in the array\n")
      .def("generate", &FsArray::generate,
           "Create a contiguous buffer containing all Fock states in the represented space.")
      .def("size", &FsArray::size,
           ":return: The size in memory (in bytes) the array uses after generating all states\n")
      .def_property_readonly("m", &FsArray::m)
      .def_property_readonly("n", &FsArray::n)
      .def("norm_coefs", &norm_coefs, kNormCoefsDoc)
      .doc() = kArrayDoc;

  // Holding LayerMap rather than FsMap lets the two keep_alive policies pin the arrays that the
  // map's pointers reach into.
  py::classh<LayerMap>(m, "FSMap")
      .def(py::init<const FsArray&, const FsArray&, bool>(), py::arg("fsa_parent"), py::arg("fsa_current"),
           py::arg("generate") = false, py::keep_alive<1, 2>(), py::keep_alive<1, 3>())
      .def("get", [](const LayerMap& lm, unsigned long long idx, int mk) { return lm.map.get(idx, mk); },
           py::arg("idx"), py::arg("mk"))
      .def("count", [](const LayerMap& lm) { return lm.map.count(); })
      .def("size", [](const LayerMap& lm) { return lm.map.size(); })
      .def_property_readonly("m", [](const LayerMap& lm) { return lm.map.m(); })
      .def_property_readonly("n", [](const LayerMap& lm) { return lm.map.n(); })
      .def("compute_slos_layer", &compute_slos_layer);
}
