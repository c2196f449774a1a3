// Python classes ConfiguratorMap, SLAP and SLAPSampler.
#include "state_kit.hpp"

#include "backend_use.hpp"
#include "backend/slap/configurator_map.hpp"
#include "backend/slap/slap.hpp"
#include "backend/slap/slap_sampler.hpp"
#include "bindings.hpp"
#include "convert.hpp"
#include "states/fock_state.hpp"
#include "states/fs_mask.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace {

constexpr const char* kConfiguratorMapDoc =
    "A feed-forward configurator: the unitary to place on a group of modes, chosen by the photon counts\n"
    "measured on other modes, with a default unitary and a dict associating each list of measures (a tuple of\n"
    "ints) with the unitary to configure.\n"
    "\n"
    ":param first_measured_mode: The first mode of the measurement part\n"
    ":param last_measured_mode: The last mode of the measurement part; identical to the first one when the\n"
    "    configurator spans one mode\n"
    ":param first_configured_mode: The first mode of the circuit configured by this configurator\n"
    ":param map: A dict from measure tuples to numpy arrays, each tuple of length\n"
    "    last_measured_mode - first_measured_mode + 1\n"
    ":param default_unitary: The unitary set when the measure does not appear in the map\n";

// The example's numbers follow from the matrix: with c = 0.7071068 and the outputs |2,0>, |1,1>,
// |0,2>, the amplitude of |2,0> is the permanent 2 * c * (c * 1j) over sqrt(2!), about 0.7071j,
// and that of |1,1> is c^2 * (1 * 1 + 1j * 1j) = 0, since the two paths cancel.
constexpr const char* kSlapDoc =
    "SLAP is a strong simulation back-end able to compute all probability amplitudes at once efficiently.\n"
    "\n"
    ">>> import lucerna as lc\n"
    ">>> import numpy as np\n"
    ">>> slap = lc.SLAP()\n"
    ">>> slap.set_unitary(np.array([[1, 1j], [1j, 1]]) * 0.7071068)\n"
    ">>> slap.set_input_state(lc.FockState([1, 1]))\n"
    ">>> print(slap.all_amplitudes())\n"
    "[0.707106818813453j, 0j, 0.707106818813453j]\n";

constexpr const char* kAmplitudesDoc =
    "Computes the amplitudes of all possible output states.\n"
    "\n"
    ":return: A vector of complex amplitudes in the Orbion natural Fock space order (see FSArray)\n";

// Entry i here is the squared modulus of entry i of all_amplitudes, over the same order of output
// states.
constexpr const char* kProbabilitiesDoc =
    "Computes the probabilities of all possible output states.\n"
    "\n"
    ":return: A vector of real probabilities in the Orbion natural Fock space order (see FSArray)\n";

constexpr const char* kDistributionDoc =
    "Computes the probability distribution from the unitary and the input state.\n"
    "\n"
    ":return: The output BSDistribution\n";

constexpr const char* kSetUnitaryDoc =
    "Sets the unitary matrix of a linear optics circuit.\n"
    "\n"
    ":param u: The unitary matrix\n";

constexpr const char* kSetInputStateDoc =
    "Sets the input state of a linear optics circuit.\n"
    "\n"
    ":param input_state: A perfect input state whose size matches the unitary matrix's\n";

constexpr const char* kSetMaskDoc =
    "Sets a mask that discards part of the Fock space to save time and memory during a simulation.\n"
    "\n"
    ":param mask: An FSMask instance\n";

// Only the first of the two add_feed_forward_config overloads carries this text; pybind11 merges
// the docstrings of overloads that share a name, so it also describes the tuple form registered
// after it.
constexpr const char* kAddFeedForwardDoc =
    "Adds a feed-forward configurator to use in the SLAP back-end; configurators are applied in the order they\n"
    "are given. The method also takes a tuple (Matrix, int) where the matrix is the unitary of one component\n"
    "and the int is the first mode of this component in the circuit. The first unitary must already be set.\n"
    "\n"
    ":param cfg_map: A ConfiguratorMap, or such a tuple\n";

// The expected counts in the example come from the same beam splitter: |1,1> has probability zero
// and |2,0> and |0,2> each have 0.5, so 1000 draws split about evenly between the first and last
// entries.
constexpr const char* kSlapSamplerDoc =
    "Draws output states of a linear optics circuit for a perfect input state, by a walk of the same kind as\n"
    "SLAP's, and counts them.\n"
    "\n"
    ">>> import lucerna as lc\n"
    ">>> import numpy as np\n"
    ">>> sampler = lc.SLAPSampler()\n"
    ">>> sampler.set_unitary(np.array([[1, 1j], [1j, 1]]) / np.sqrt(2))\n"
    ">>> counts = sampler.sampling(lc.FockState([1, 1]), 1000)  # about [500, 0, 500]\n";

// Counts are per call: a second call with the same sampler starts again from zero for each state,
// so counts from several calls must be summed by the caller.
constexpr const char* kSamplingDoc =
    "Draws n_samples output states for an input state.\n"
    "\n"
    ":param input_state: A perfect input state whose size matches the unitary matrix's\n"
    ":param n_samples: The number of draws\n"
    ":return: A list of counts, one per output state in the Orbion natural Fock space order (see FSArray): entry i\n"
    "    is the number of the draws of this call that gave state i\n";

}  // namespace

// ConfiguratorMap is registered before SLAP, so the add_feed_forward_config signature built at
// registration can name the Python type rather than the C++ one.
void register_slap(py::module_& m) {
  // The properties give the modes the configurator was built with; __getitem__ answers with the
  // unitary chosen for a list of measures, falling back on the default when is_default says the
  // measure is absent.
  py::classh<ConfiguratorMap>(m, "ConfiguratorMap", kConfiguratorMapDoc)
      .def(py::init([](int first_measured_mode, int last_measured_mode, int first_configured_mode,
                       ConfiguratorMap::Map map, ComplexMatrix default_unitary) {
             // The lambda takes the map and the default unitary by value and moves them into the
             // engine object, so the converted Python data is not copied a second time.
             return ConfiguratorMap(first_measured_mode, last_measured_mode, first_configured_mode, std::move(map),
                                    std::move(default_unitary));
           }),
           py::arg("first_measured_mode"), py::arg("last_measured_mode"), py::arg("first_configured_mode"),
           py::arg("map"), py::arg("default_unitary"))
      .def_property_readonly("first_measured_mode", &ConfiguratorMap::first_measured_mode)
      .def_property_readonly("last_measured_mode", &ConfiguratorMap::last_measured_mode)
      .def_property_readonly("first_configured_mode", &ConfiguratorMap::first_configured_mode)
      // A read-only view of the stored matrix that keeps the configurator alive.
      .def_property_readonly("default_unitary", &ConfiguratorMap::default_unitary,
                             py::return_value_policy::reference_internal)
      .def("is_default", &ConfiguratorMap::is_default, py::arg("detection"))
      .def(
          "__getitem__",
          [](const ConfiguratorMap& cfg, const std::vector<int>& detection) { return ComplexMatrix(cfg[detection]); },
          py::arg("detection"));

  // Every SLAP call holds the backend's use lock (see backend_use.hpp).
  using backend_use::held;
  using backend_use::held_for_distribution;
  using backend_use::held_for_list;
  using Backend::SLAP;
  // The two add_feed_forward_config overloads are tried in order: a ConfiguratorMap argument
  // matches addFfMap, and anything else falls through to addFfUnitary, which takes the (matrix,
  // first mode) tuple.
  py::classh<SLAP>(m, "SLAP", kSlapDoc)
      .def(py::init<>())
      .def("all_amplitudes",
           held_for_list<SLAP>(&SLAP::getAmplitudes, Backend::Reading::amplitudes, "amplitudes"),
           kAmplitudesDoc)
      .def("all_probabilities",
           held_for_list<SLAP>(&SLAP::computeProbabilities, Backend::Reading::probabilities, "probabilities"),
           kProbabilitiesDoc)
      .def("distribution", held_for_distribution<SLAP>(&SLAP::computeProbabilityDistribution), kDistributionDoc)
      .def(
          "set_unitary",
          [](SLAP& slap, convert::UnitaryArg u) {
            // The hold is taken inside the body, after pybind11 has already converted the argument
            // into a UnitaryArg, so the conversion itself runs without holding the backend.
            const auto hold = backend_use::hold(slap);
            // The matrix is moved out of the argument object, which is not used again after this
            // line.
            slap.setUnitary(std::move(u.matrix));
          },
          py::arg("u"), kSetUnitaryDoc)
      .def("set_input_state", held<SLAP>(&SLAP::setInputState), py::arg("input_state"), kSetInputStateDoc)
      .def("set_mask", held<SLAP>(&SLAP::setMask), py::arg("mask"), kSetMaskDoc)
      .def("add_feed_forward_config", held<SLAP>(&SLAP::addFfMap), py::arg("cfg_map"), kAddFeedForwardDoc)
      .def("add_feed_forward_config", held<SLAP>(&SLAP::addFfUnitary), py::arg("cfg_map"))
      .def("reset_feed_forward", held<SLAP>(&SLAP::resetFfMap), "Clears any pre-existing feed-forward information.");

  // The sampler is registered with no backend_use helpers: both of its methods call the engine
  // directly, and sampling takes the input state on each call rather than from a setter.
  py::classh<Backend::SLAPSampler>(m, "SLAPSampler", kSlapSamplerDoc)
      .def(py::init<>())
      .def(
          "set_unitary", [](Backend::SLAPSampler& s, convert::UnitaryArg u) { s.setUnitary(std::move(u.matrix)); },
          py::arg("u"), kSetUnitaryDoc)
      .def("sampling", &Backend::SLAPSampler::generateSamples, py::arg("input_state"), py::arg("n_samples"),
           kSamplingDoc);
}
