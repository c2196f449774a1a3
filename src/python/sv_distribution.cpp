// Python class SVDistribution over StateVectorDistribution: bare states wrapped into their
// one-component vectors, the mode-count check, the bookkeeping of n_max, the probability floor of
// add, the text form and the vacuum rule of sample. The algebra itself is the engine's.
#include "state_kit.hpp"

#include "bindings.hpp"
#include "live_iterator.hpp"
#include "runtime/text.hpp"
#include "states/any_fock_state.hpp"
#include "states/basic_state_distribution.hpp"
#include "states/fock_state.hpp"
#include "states/state_vector.hpp"
#include "states/state_vector_distribution.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using SV = StateVector;
using SVD = StateVectorDistribution;
using StateTable = std::unordered_map<AnyFockState, double, AnyFockStateHash>;

// Used as the Python class name, as the label of the live iterators and in the text fallback.
constexpr const char* kName = "SVDistribution";

/// Probabilities at or below this are not worth an entry when filling incrementally.
constexpr double kProbabilityFloor = 1e-16;

// Largest photon count of the components, null ones included; a vector without any counts 0.
int largest_photon_count(const SV& v) {
  // Starting from 0 makes a vector with no photon counts give 0. Example: counts {1, 2} give 2.
  int best = 0;
  for (const int n : v.n()) best = std::max(best, n);
  return best;
}

// Comparing against the first key is enough, because every insertion path checks its key this way,
// so all keys share one mode count. An empty distribution accepts any `m`.
void check_modes(const SVD& d, int m) {
  if (!d.empty() && d.begin()->first.modeCount() != m) throw std::invalid_argument("Number of modes is not consistent");
}

// The checks and bookkeeping every new key goes through, before anything changes.
void admit(SVD& d, const SV& key) {
  // A refused key raises here before n_max moves.
  check_modes(d, key.modeCount());
  // n_max only ever grows: deleting a key leaves it as it was.
  d.n_max = std::max(d.n_max, largest_photon_count(key));
}

// The distribution starts empty, so no mode check is needed; the single key gets probability 1.
SVD from_vector(const SV& sv) {
  SVD d;
  d.n_max = largest_photon_count(sv);
  d.emplace(sv, 1.0);
  return d;
}

// Each state is wrapped into its one-component vector and admitted one by one. A key with a
// different mode count throws partway through, discarding the local `d`.
SVD from_state_table(const StateTable& table) {
  SVD d;
  d.reserve(table.size());
  for (const auto& [s, p] : table) {
    SV key(s);
    admit(d, key);
    d[std::move(key)] = p;
  }
  return d;
}

// Takes the whole map by swap, then checks every key against the first and gathers n_max. A
// mismatch throws and discards `d` together with the taken map.
SVD from_vector_table(SVD::map_t&& table) {
  SVD d;
  d.swap(table);
  if (!d.empty()) {
    const int m = d.begin()->first.modeCount();
    for (const auto& entry : d) {
      if (entry.first.modeCount() != m) throw std::invalid_argument("Number of modes is not consistent");
      d.n_max = std::max(d.n_max, largest_photon_count(entry.first));
    }
  }
  return d;
}

// Unlike from_state_table, this path runs no mode check, and n_max comes straight from each
// state's photon count.
SVD from_bsd(const BasicStateDistribution& bsd) {
  SVD d;
  d.reserve(bsd.size());
  for (const auto& [s, p] : bsd) {
    d.n_max = std::max(d.n_max, s.n());
    // emplace does not overwrite, and distinct keys of the source give distinct one-component
    // vectors.
    d.emplace(SV(AnyFockState(s)), p);
  }
  return d;
}

// Uses find rather than operator[], so looking up a missing vector gives 0.0 without inserting an
// entry.
double probability(const SVD& d, const SV& sv) {
  const auto it = d.find(sv);
  return it == d.end() ? 0.0 : it->second;
}

// Overwrites any previous value. No floor applies here, so 0 is stored as an entry.
void set_item(SVD& d, const SV& sv, double value) {
  admit(d, sv);
  d[sv] = value;
}

// admit runs even when the value is dropped. Example: add(v, 1e-17) with a 3-photon v raises n_max
// to 3 but stores nothing. A value of exactly 1e-16 is also dropped, since the test is strict.
void add(SVD& d, const SV& sv, double value) {
  admit(d, sv);
  // operator[] starts a new key at 0.0, so a new vector simply receives `value`.
  if (value > kProbabilityFloor) d[sv] += value;
}

// `shown` is what the KeyError displays: the state exactly as passed for the state overload,
// rather than its wrapping vector.
template <class Key>
void del_item(SVD& d, const SV& sv, const Key& shown) {
  if (d.erase(sv) == 0) throw py::key_error(shown_text(shown));
}

py::str distribution_text(const SVD& d) {
  return python_text::text(
      [&](auto out) {
        // "{{" is fmt's escape for a literal brace.
        out = fmt::format_to(out, "{{");
        // One tab-indented line per entry, in the map's iteration order, e.g. "\n\t|1,0>: 0.5".
        for (const auto& [v, p] : d) out = fmt::format_to(out, "\n\t{}: {}", v, p);
        return fmt::format_to(out, "\n}}");
      },
      [&] { return fmt::format("the {} of {} state vectors", kName, d.size()); });
}

// The plain vacuum is set aside while drawing when `non_null`, and always put back.
std::vector<SV> sample(SVD& d, unsigned long count, bool non_null) {
  // There is nothing to set aside without `non_null`, or when the distribution is empty.
  if (!non_null || d.empty()) return d.sample(count);
  // The vacuum key is the vector holding the all-zero FockState, with the mode count of the first
  // key.
  const auto vacuum = d.find(SV(AnyFockState(FockState(d.begin()->first.modeCount()))));
  if (vacuum == d.end()) return d.sample(count);
  // The destructor reinserts the extracted node even if d.sample throws, so the distribution
  // always comes back whole.
  struct Restore {
    SVD& d;
    SVD::node_type entry;
    // Put back into the bucket array it came from: no rehash, so nothing can throw here.
    ~Restore() { d.insert(std::move(entry)); }
  } restore{d, d.extract(vacuum)};
  // This draw runs without the vacuum entry.
  return d.sample(count);
}

constexpr const char* kClassDoc =
    "State vector distribution holding pure states (i.e. state vectors). It is one way of representing a mixed "
    "state.\n"
    "\n"
    ":param fs: (optional) A single Fock state, which gets the probability 1\n"
    ":param sv: (optional) A single state vector, which gets the probability 1\n"
    ":param bsd: (optional) An existing dictionary or distribution whose keys are perfect Fock states\n"
    ":param svd: (optional) An existing dictionary or distribution whose keys are state vectors\n";

constexpr const char* kGetDoc =
    "Retrieve the probability for a given state, with a default value if the state doesn't exist in the "
    "distribution.\n"
    "\n"
    ":param sv: The state to search\n"
    ":param default: The default probability (None by default)\n"
    ":return: The probability if found, the default otherwise\n";

// The test in `add` is strict, so a probability of exactly 1e-16 is also discarded.
constexpr const char* kAddDoc =
    "Increment the probability of a given state. If the state doesn't exist beforehand, use the given "
    "probability. Probabilities that are too low (1e-16) are discarded.\n"
    "\n"
    ":param sv: State vector\n"
    ":param value: Probability\n";

constexpr const char* kTensorProductDoc =
    "Computes the tensor product of two distributions.\n"
    "\n"
    ":param svd1: The left hand-side distribution\n"
    ":param svd2: The right hand-side distribution\n"
    ":param prob_threshold: The threshold under which probabilities are discarded during the product. Defaults to "
    "0. (no probability discarded)\n"
    ":return: The product distribution\n";

constexpr const char* kListTensorProductDoc =
    "Computes a series of tensor products between distributions.\n"
    "\n"
    ":param distributions: The list of distributions, in product order\n"
    ":param prob_threshold: The threshold under which probabilities are discarded during the product. Defaults to "
    "0. (no probability discarded)\n"
    ":return: The product distribution\n";

constexpr const char* kSampleDoc =
    "Generates an ordered list of state vectors from the distribution.\n"
    "\n"
    ":param count: The number of expected state vectors\n"
    ":param non_null: If True, the void state (containing 0 photon) is never returned. Defaults to True.\n"
    ":return: A list of state vectors following the probability distribution\n";

}  // namespace

void register_sv_distribution(py::module_& m) {
  using namespace state_kit;
  // The policy for the three `__imul__` overloads, which return the receiver's own Python object.
  constexpr auto in_place = py::return_value_policy::reference;

  py::classh<SVD> cls(m, kName);
  // Registers the live iterator classes that `items`, `keys`, `values` and `__iter__` return;
  // keep_alive<0, 1> keeps the distribution alive while such an iterator lives.
  live_iterator::register_map<SVD>();
  // Constructors are tried in order: a state, a vector, a dict of states, a dict of vectors, a
  // BasicStateDistribution, then a copy. `__eq__` and `__ne__` compare only the plain maps, so
  // n_max plays no part in equality.
  cls.def(py::init<>(), "empty distribution")
      .def(py::init([](const AnyFockState& fs) { return from_vector(SV(fs)); }), py::arg("fs"),
           "constructor from existing fockstate")
      .def(py::init(&from_vector), py::arg("sv"), "constructor from existing StateVector")
      .def(py::init(&from_state_table), py::arg("bsd"), "constructor from dict of BasicStates")
      .def(py::init([](SVD::map_t svd) { return from_vector_table(std::move(svd)); }), py::arg("svd"),
           "constructor from dict of StateVectors")
      .def(py::init(&from_bsd), py::arg("bsd"), "constructor from existing BSD")
      .def(py::init<const SVD&>(), py::arg("svd"), "constructor from existing SVD")
      .def("__copy__", &copy_value<SVD>)
      .def("__deepcopy__", &deep_copy_value<SVD>)
      .def("__getitem__", [](const SVD& d, const AnyFockState& fs) { return probability(d, SV(fs)); }, py::arg("fs"))
      .def("__getitem__", &probability, py::arg("sv"))
      .def(
          "get",
          [](const SVD& d, const SV& sv, std::optional<double> default_value) -> std::optional<double> {
            const auto it = d.find(sv);
            // A missing key returns `default`, which is None unless given, and inserts nothing.
            return it == d.end() ? default_value : std::optional<double>(it->second);
          },
          py::arg("sv"), py::arg("default") = py::none(), kGetDoc)
      .def(
          "__setitem__", [](SVD& d, const AnyFockState& fs, double value) { set_item(d, SV(fs), value); },
          py::arg("fs"), py::arg("value"))
      .def("__setitem__", &set_item, py::arg("sv"), py::arg("value"))
      .def(
          "__delitem__", [](SVD& d, const AnyFockState& fs) { del_item(d, SV(fs), fs); }, py::arg("fs"))
      .def("__delitem__", [](SVD& d, const SV& sv) { del_item(d, sv, sv); })
      .def("add", &add, py::arg("sv"), py::arg("value"), kAddDoc)
      .def(
          "add", [](SVD& d, const AnyFockState& fs, double value) { add(d, SV(fs), value); }, py::arg("fs"),
          py::arg("value"))
      .def(
          "items",
          [](const SVD& d) { return live_iterator::items(d, kName); },
          py::keep_alive<0, 1>(), "Iterate over tuples of (state vector, probability) contained in the distribution")
      .def(
          "keys", [](const SVD& d) { return live_iterator::keys(d, kName); },
          py::keep_alive<0, 1>(), "Iterate over state vectors contained in the distribution")
      .def(
          "values", [](const SVD& d) { return live_iterator::values(d, kName); },
          py::keep_alive<0, 1>(), "Iterate over the probabilities contained in the distribution")
      .def(
          "__iter__", [](const SVD& d) { return live_iterator::keys(d, kName); }, py::keep_alive<0, 1>())
      .def("__contains__", [](const SVD& d, const AnyFockState& sv) { return d.contains(SV(sv)); }, py::arg("sv"))
      .def("__contains__", [](const SVD& d, const SV& sv) { return d.contains(sv); }, py::arg("sv"))
      .def("__len__", [](const SVD& d) { return d.size(); })
      .def("__repr__", &distribution_text)
      .def("__str__", &distribution_text)
      .def(
          "__eq__", [](const SVD& a, const SVD& b) { return static_cast<const SVD::map_t&>(a) == b; },
          py::is_operator())
      .def(
          "__ne__", [](const SVD& a, const SVD& b) { return static_cast<const SVD::map_t&>(a) != b; },
          py::is_operator())
      .def("__mul__", [](const SVD& d, const AnyFockState& s) { return d * s; }, py::is_operator())
      .def("__mul__", [](const SVD& d, const SV& v) { return d * v; }, py::is_operator())
      .def("__mul__", [](const SVD& a, const SVD& b) { return a * b; }, py::is_operator())
      .def("__rmul__", [](const SVD& d, const AnyFockState& s) { return s * d; }, py::is_operator())
      .def("__rmul__", [](const SVD& d, const SV& v) { return v * d; }, py::is_operator())
      .def(
          "__imul__", [](SVD& d, const AnyFockState& s) -> SVD& { return d *= SV(s); }, py::is_operator(), in_place)
      .def("__imul__", [](SVD& d, const SV& v) -> SVD& { return d *= v; }, py::is_operator(), in_place)
      .def("__imul__", [](SVD& a, const SVD& b) -> SVD& { return a *= b; }, py::is_operator(), in_place)
      .def("__pow__", [](const SVD& d, unsigned long k) { return d.pow(k); })
      .def_static(
          "tensor_product",
          [](const SVD& svd1, const SVD& svd2, double prob_threshold) {
            // With the default threshold of 0, every term is kept.
            return tensor_product(svd1, svd2, prob_threshold);
          },
          py::arg("svd1"), py::arg("svd2"), py::arg("prob_threshold") = 0., kTensorProductDoc)
      .def_static(
          "list_tensor_product",
          [](const std::vector<SVD>& distributions, double prob_threshold) {
            // The distributions are multiplied in list order.
            return tensor_product(distributions, prob_threshold);
          },
          py::arg("distributions"), py::arg("prob_threshold") = 0., kListTensorProductDoc)
      .def("normalize", &SVD::normalize, "Normalize the probabilities in place (i.e. their sum is equal to 1)")
      .def_property_readonly(
          "m",
          [](const SVD& d) -> std::optional<int> {
            // With no key to read it from, an empty distribution has no mode count and gives None.
            if (d.empty()) return std::nullopt;
            return d.begin()->first.modeCount();
          },
          ":return: The number of modes of all states in the distribution")
      .def_property_readonly(
          "n_max", [](const SVD& d) { return d.n_max; },
          ":return: The maximum number of photons in any state of the distribution")
      .def("sample", &sample, py::arg("count"), py::arg("non_null") = true, kSampleDoc);
  // Set once all the bindings are defined.
  cls.doc() = kClassDoc;
}
