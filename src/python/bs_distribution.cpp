// Python class BSDistribution over BasicStateDistribution: dictionary access with a mode-count
// check, the probability floor of add and of the FSArray constructor, the text form and the
// vacuum rule of sample. The algebra itself is the engine's.
#include "state_kit.hpp"

#include "bindings.hpp"
#include "live_iterator.hpp"
#include "runtime/text.hpp"
#include "states/basic_state_distribution.hpp"
#include "states/bs_samples.hpp"
#include "states/fock_state.hpp"
#include "states/fs_array.hpp"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using BSD = BasicStateDistribution;

// Name shown by the iterators handed out below and by the short text form of a distribution.
constexpr const char* kName = "BSDistribution";

/// Probabilities at or below this are not worth an entry when filling incrementally.
constexpr double kProbabilityFloor = 1e-16;

// Only the first entry is compared, because every way of adding an entry checks it against that
// entry, so all stored states share one mode count. An empty distribution accepts any size. For
// example, adding a 4-mode state to a distribution of 3-mode states throws std::invalid_argument,
// which pybind11 raises as ValueError.
void check_modes(const BSD& d, const FockState& fs) {
  if (!d.empty() && d.begin()->first.m() != fs.m()) throw std::invalid_argument("Number of modes is not consistent");
}

// Swapping takes over the converted dict's table without copying its entries. Each value is kept
// as given, with no probability floor. The loop then checks every key against the first entry's
// mode count, so a dict mixing 2-mode and 3-mode states raises ValueError.
BSD from_mapping(std::unordered_map<FockState, double>&& entries) {
  BSD d;
  d.swap(entries);
  if (!d.empty()) {
    const int m = d.begin()->first.m();
    for (const auto& entry : d)
      if (entry.first.m() != m) throw std::invalid_argument("Number of modes is not consistent");
  }
  return d;
}

// States and probabilities are paired by position, which is why the two lengths must match.
// Probabilities at or below kProbabilityFloor are dropped, and repeated states add up. For
// example, states [|1,0>, |0,1>, |1,0>] with probabilities [0.2, 0.5, 0.3] give {|1,0>: 0.5,
// |0,1>: 0.5}.
BSD from_fs_array(const FsArray& fsa, const std::vector<double>& probs) {
  if (fsa.count() != probs.size())
    throw std::invalid_argument("Number of states is not consistent with number of probabilities");
  BSD d;
  d.reserve(probs.size());
  auto p = probs.begin();
  // Both sequences advance together. The length check above keeps `p` inside `probs` for every
  // state of the array.
  for (auto it = fsa.begin(); it != fsa.end(); ++it, ++p) {
    // A state of more than 8 photons views the array: the key stored is an owning copy.
    if (*p > kProbabilityFloor) d[static_cast<const FockState&>(*it)] += *p;
  }
  return d;
}

// The mode check comes first, so a refused state is never stored. Values at or below the floor,
// including zero and negatives, change nothing. A probability can therefore never be lowered here,
// and add(fs, 1e-17) does not even create a zero entry.
void add(BSD& d, const FockState& fs, double value) {
  check_modes(d, fs);
  if (value > kProbabilityFloor) d[fs] += value;
}

// Each entry is written on its own tab-indented line inside braces, in the hash map's iteration
// order. An empty distribution gives "{" and "}" on two lines. The second lambda names the
// distribution by its number of states.
py::str distribution_text(const BSD& d) {
  return python_text::text(
      [&](auto out) {
        out = fmt::format_to(out, "{{");
        for (const auto& [s, p] : d) out = fmt::format_to(out, "\n\t{}: {}", s, p);
        return fmt::format_to(out, "\n}}");
      },
      [&] { return fmt::format("the {} of {} states", kName, d.size()); });
}

// The vacuum is set aside while drawing when `non_null`, and always put back.
BSSamples sample(BSD& d, unsigned long count, bool non_null) {
  // With `non_null` off, or nothing to draw from, the engine samples the whole table as it is.
  if (!non_null || d.empty()) return d.sample(count);
  // The key built from the first entry's mode count is the vacuum that is looked up. If it is
  // absent, there is nothing to set aside.
  auto vacuum = d.find(FockState(d.begin()->first.m()));
  if (vacuum == d.end()) return d.sample(count);
  // Extracting the node keeps its storage, and the destructor reinserts it. The entry therefore
  // returns even when d.sample throws, and the caller's distribution ends up with the same entries
  // it had before.
  struct Restore {
    BSD& d;
    BSD::node_type entry;
    // Put back into the bucket array it came from: no rehash, so nothing can throw here.
    ~Restore() { d.insert(std::move(entry)); }
  } restore{d, d.extract(vacuum)};
  // The vacuum is out of the table during this draw, so it cannot be sampled. `restore` is
  // destroyed only after the result is built.
  return d.sample(count);
}

// `merge_modes` chooses between the engine's merge and tensor_product. `prob_threshold` is passed
// through unchanged.
BSD tensor_product_of(const BSD& a, const BSD& b, bool merge_modes, double prob_threshold) {
  return merge_modes ? merge(a, b, prob_threshold) : tensor_product(a, b, prob_threshold);
}

// This is the list form of the choice made in tensor_product_of. The distributions are combined in
// list order.
BSD list_tensor_product(const std::vector<BSD>& distributions, bool merge_modes, double prob_threshold) {
  return merge_modes ? merge(distributions, prob_threshold) : tensor_product(distributions, prob_threshold);
}

constexpr const char* kClassDoc =
    "Basic state distribution holding measured states (i.e. perfect Fock states), of the same size (number of "
    "modes).\n"
    "\n"
    "It can be built:\n"
    "\n"
    "- from ``fs``: a single Fock state, which gets the probability 1\n"
    "- from ``bsd``: an existing dictionary or distribution whose keys are perfect Fock states\n"
    "- from ``fsa``: an FSArray, which requires a probability vector of the same size\n"
    "\n"
    ":param fs: (optional) A Fock state\n"
    ":param bsd: (optional) A dictionary or a BSDistribution\n"
    ":param fsa: (optional) An FSArray\n"
    ":param probs: (optional) The probability of each state of ``fsa``, in its order\n";

constexpr const char* kTensorProductDoc =
    "Computes the tensor product of two distributions.\n"
    "\n"
    ":param bsd1: The left hand-side distribution\n"
    ":param bsd2: The right hand-side distribution\n"
    ":param merge_modes: If True, the states of the result merge their modes (both distributions must contain "
    "states of the same size); otherwise a standard tensor product is applied. Defaults to False.\n"
    ":param prob_threshold: The threshold under which probabilities are discarded during the product. Defaults to "
    "0. (no probability discarded)\n"
    ":return: The product distribution\n";

constexpr const char* kListTensorProductDoc =
    "Computes a series of tensor products between distributions.\n"
    "\n"
    ":param distributions: The list of distributions, in product order\n"
    ":param merge_modes: If True, the states of the result merge their modes (all distributions must contain "
    "states of the same size); otherwise a standard tensor product is applied. Defaults to False.\n"
    ":param prob_threshold: The threshold under which probabilities are discarded during the product. Defaults to "
    "0. (no probability discarded)\n"
    ":return: The product distribution\n";

constexpr const char* kSampleDoc =
    "Generates an ordered list of samples from the distribution.\n"
    "\n"
    ":param count: The number of expected samples\n"
    ":param non_null: If True, the void state (containing 0 photon) is never returned. Defaults to True.\n"
    ":return: A list of samples following the probability distribution\n";

}  // namespace

void register_bs_distribution(py::module_& m) {
  using namespace state_kit;
  py::classh<BSD> cls(m, kName);
  live_iterator::register_map<BSD>();
  cls.def(py::init<>(), "empty distribution")
      .def(py::init([](const FockState& fs) {
             // A single state gets probability 1.0 directly. No mode or floor check is needed,
             // because the distribution holds nothing else.
             BSD d;
             d.emplace(fs, 1.0);
             return d;
           }),
           py::arg("fs"), "constructor from existing fockstate")
      .def(py::init([](std::unordered_map<FockState, double> bsd) { return from_mapping(std::move(bsd)); }),
           py::arg("bsd"), "constructor from dict of BasicStates")
      .def(py::init<const BSD&>(), py::arg("bsd"), "constructor from existing BSD")
      .def(py::init(&from_fs_array), py::arg("fsa"), py::arg("probs"),
           "constructor from FsArray and list of probabilities")
      .def("__copy__", &copy_value<BSD>)
      .def("__deepcopy__", &deep_copy_value<BSD>)
      .def(
          "__getitem__",
          [](const BSD& d, const FockState& fs) {
            // A missing state reads as 0.0, and the lookup never inserts it.
            const auto it = d.find(fs);
            return it == d.end() ? 0.0 : it->second;
          },
          py::arg("fs"))
      .def(
          "__setitem__",
          [](BSD& d, const FockState& fs, double value) {
            // Unlike add, this assigns instead of summing and applies no floor. Setting a
            // probability of 0 keeps an entry with value 0, and only a state of a different mode
            // count is refused.
            check_modes(d, fs);
            d[fs] = value;
          },
          py::arg("fs"), py::arg("value"))
      .def(
          "__delitem__",
          [](BSD& d, const FockState& fs) {
            // Deleting a missing state raises KeyError carrying that state's text.
            if (d.erase(fs) == 0) throw py::key_error(shown_text(fs));
          },
          py::arg("fs"))
      .def(
          "get",
          [](const BSD& d, const FockState& fs, std::optional<double> default_value) -> std::optional<double> {
            // The default is returned only for an absent state. A stored 0.0 is returned as 0.0,
            // not as the default.
            const auto it = d.find(fs);
            return it == d.end() ? default_value : std::optional<double>(it->second);
          },
          py::arg("fs"), py::arg("default") = py::none(),
          "Retrieve the probability for a given state, with a default value if the state doesn't exist in the "
          "distribution.\n"
          "\n"
          ":param fs: The state to search\n"
          ":param default: The default probability (None by default)\n"
          ":return: The probability if found, the default otherwise\n")
      .def("add", &add, py::arg("fs"), py::arg("value"),
           "Increment the probability of a given state. If the state doesn't exist beforehand, use the given "
           "probability. Probabilities that are too low (1e-16) are discarded.\n"
           "\n"
           ":param fs: Fock state\n"
           ":param value: Probability\n")
      .def(
          "items",
          [](const BSD& d) { return live_iterator::items(d, kName); },
          py::keep_alive<0, 1>(), "Iterate over tuples of (Fock states, probability) contained in the distribution")
      .def(
          "keys", [](const BSD& d) { return live_iterator::keys(d, kName); },
          py::keep_alive<0, 1>(), "Iterate over Fock states contained in the distribution")
      .def(
          "values", [](const BSD& d) { return live_iterator::values(d, kName); },
          py::keep_alive<0, 1>(), "Iterate over the probabilities contained in the distribution")
      .def(
          "__iter__", [](const BSD& d) { return live_iterator::keys(d, kName); }, py::keep_alive<0, 1>())
      .def("__contains__", [](const BSD& d, const FockState& fs) { return d.contains(fs); }, py::arg("fs"))
      .def("__len__", [](const BSD& d) { return d.size(); })
      .def("__repr__", &distribution_text)
      .def("__str__", &distribution_text)
      .def(
          "__eq__", [](const BSD& a, const BSD& b) { return static_cast<const BSD::map_t&>(a) == b; },
          py::is_operator())
      .def(
          "__ne__", [](const BSD& a, const BSD& b) { return static_cast<const BSD::map_t&>(a) != b; },
          py::is_operator())
      .def("__mul__", [](const BSD& a, const BSD& b) { return a * b; }, py::is_operator())
      .def("__mul__", [](const BSD& d, const FockState& fs) { return d * fs; }, py::is_operator())
      .def("__rmul__", [](const BSD& d, const FockState& fs) { return fs * d; }, py::is_operator())
      // The result is a copy of the changed left operand, as its Python name is rebound to it.
      .def("__imul__", [](BSD& a, const BSD& b) -> BSD { return a *= b; }, py::is_operator())
      .def("__imul__", [](BSD& d, const FockState& fs) -> BSD { return d *= fs; }, py::is_operator())
      .def("__pow__", [](const BSD& d, unsigned long n) { return d.pow(n); })
      .def_static("tensor_product", &tensor_product_of, py::arg("bsd1"), py::arg("bsd2"),
                  py::arg("merge_modes") = false, py::arg("prob_threshold") = 0., kTensorProductDoc)
      .def_static("list_tensor_product", &list_tensor_product, py::arg("distributions"),
                  py::arg("merge_modes") = false, py::arg("prob_threshold") = 0., kListTensorProductDoc)
      .def("normalize", &BSD::normalize, "Normalize the probabilities in place (i.e. their sum is equal to 1)")
      .def_property_readonly("m",
                             [](const BSD& d) -> std::optional<int> {
                               // An empty distribution has no mode count, so Python sees None.
                               if (d.empty()) return std::nullopt;
                               // The first entry's mode count stands for all entries, because of
                               // the same-size rule kept by check_modes and from_mapping.
                               return d.begin()->first.m();
                             })
      .def("sample", &sample, py::arg("count"), py::arg("non_null") = true, kSampleDoc)
      .def(
          "photon_threshold_simplification",
          [](const BSD& d, int photon_threshold) { return photon_threshold_simplification(d, photon_threshold); },
          py::arg("photon_threshold"))
      .def(
          "group_modes_simplification",
          [](const BSD& d, int group_size) { return group_modes_simplification(d, group_size); },
          py::arg("group_size"));
  // The class docstring is set last, once all constructors and members are defined.
  cls.doc() = kClassDoc;
}
