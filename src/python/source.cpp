// Python classes SourceSampler, SimpleSourceIterator and Source: conversions and registrations
// only; the model is the engine's.
#include "state_kit.hpp"

#include "bindings.hpp"
#include "live_iterator.hpp"
#include "source/simple_source_iterator.hpp"
#include "source/source.hpp"
#include "source/source_sampler.hpp"
#include "states/fock_state.hpp"
#include "states/noisy_fock_state.hpp"
#include "states/state_vector_distribution.hpp"

#include <vector>

namespace {

using state_kit::copy_value;
using state_kit::deep_copy_value;

// The example fixes the seed so that the printed draws repeat from run to run; every printed state
// holds at least one photon, as the filter of 1 passed to create_sampler requires.
constexpr const char* kSamplerDoc =
    "Samples states according to a source distribution, through a simplified, source-specific structure that is "
    "lighter and faster than generating the whole distribution.\n"
    "A sampler must be created with ``Source.create_sampler``.\n"
    "\n"
    ">>> import lucerna as lc\n"
    ">>> lc.set_seed(2)\n"
    ">>> source = lc.Source(0.9, 0.03, 0.8)\n"
    ">>> sampler = source.create_sampler(lc.FockState([1, 0, 1]), 1)\n"
    ">>> print(*sampler.generate_samples(5), sep=\", \")\n"
    "|{0}{1},0,{0}>, |{0},0,{0}>, |0,0,{0}>, |{0},0,{0}>, |{0},0,{0}>\n";

constexpr const char* kGenerateSamplesDoc =
    "Generates n_samples NoisyStates according to the source distribution for this sampler expected input.\n"
    "\n"
    ":param n_samples: the number of states to generate\n"
    ":return: a list of n_samples NoisyStates\n";

// This differs from generate_samples in its return type: BSSamples of separated states rather than
// a list of NoisyFockStates, reached without building the noisy states first.
constexpr const char* kGenerateSeparatedSamplesDoc =
    "Generates input states from a noisy mixed state, each one being what ``NoisyFockState.separate_state`` would\n"
    "give for a state drawn from the source distribution for this sampler expected input.\n"
    "It uses a simplified procedure that is faster than calling ``generate_samples`` then ``separate_state``.\n"
    "\n"
    ":param n_samples: the number of separated states to generate\n"
    ":return: a list of n_samples BSSamples\n";

constexpr const char* kSourceDoc =
    "Definition of a source.\n"
    "It builds on a phenomenological model, introduced in [1], in which an imperfect quantum-dot single-photon "
    "source is modelled as a statistical mixture of Fock states.\n"
    "The model developed here, introduced in [2], builds the input multi-photon state with features specific to "
    "orbion.\n"
    "\n"
    ":param emission_probability: probability that the source emits at least one photon\n"
    ":param multiphoton_component: second-order intensity autocorrelation at zero time delay g2(0)\n"
    ":param indistinguishability: two-photon mean wave-packet overlap\n"
    ":param losses: optical losses\n"
    ":param g2_distinguishable: True if the additional photons are distinguishable, False otherwise\n"
    "\n"
    "References:\n"
    "\n"
    "[1] the phenomenological model of an imperfect quantum-dot single-photon source\n"
    "[2] the model of the multi-photon input state built here\n";

// With the default prob_threshold of 0.0, no resulting state is filtered out by this threshold.
constexpr const char* kGenerateDistributionDoc =
    "Simulates plugging the photonic source on certain modes and turning it on.\n"
    "Computes the input probability distribution.\n"
    "\n"
    ":param expected_input: Expected input basic state. The properties of the source alter it: a perfect source "
    "always delivers the expected state as its input, imperfect ones do not.\n"
    ":param prob_threshold: Probability threshold under which a resulting state is filtered out.\n";

constexpr const char* kCreateSamplerDoc =
    "Creates a SourceSampler able to sample states according to this source's input distribution for the given\n"
    "expected input state, without generating that distribution.\n"
    "The sampler generates photons according to the source where the photons of ``expected_input`` are.\n"
    "\n"
    ":param expected_input: Expected input basic state\n"
    ":param min_photons_filter: Minimum number of photons of the states to generate\n"
    ":return: The sampler for this source\n";

}  // namespace

// SourceSampler has no py::init, so Python gets one only from Source.create_sampler; its copies go
// through the copy_value and deep_copy_value helpers of state_kit.
void register_source_sampler(py::module_& m) {
  // min_photons_filter is cast to double, so Python receives a float even though the engine stores
  // a count; expected_input is returned as a FockState built from the stored value.
  py::classh<SourceSampler>(m, "SourceSampler", kSamplerDoc)
      .def("__copy__", &copy_value<SourceSampler>, py::is_operator())
      .def("__deepcopy__", &deep_copy_value<SourceSampler>, py::is_operator(), py::arg("memo"))
      .def(
          "generate_samples", [](const SourceSampler& s, int n_samples) { return s.generate_samples(n_samples); },
          py::arg("n_samples"), kGenerateSamplesDoc)
      .def(
          "generate_separated_samples",
          [](const SourceSampler& s, int n_samples) { return s.generate_separated_samples(n_samples); },
          py::arg("n_samples"), kGenerateSeparatedSamplesDoc)
      .def_property_readonly(
          "zpp", [](const SourceSampler& s) { return s.zpp(); },
          ":return: The probability of the 0-photon state in the original distribution.")
      .def_property_readonly(
          "physical_perf", [](const SourceSampler& s) { return s.physical_perf(); },
          ":return: The probability of states with at least ``self.min_photons_filter`` photons in the original "
          "distribution: the states the sampler draws from.")
      .def_property_readonly(
          "min_photons_filter", [](const SourceSampler& s) { return static_cast<double>(s.min_photons_filter()); },
          ":return: The minimum number of wanted photons. States having less than this number of photons will not be "
          "generated.")
      .def_property_readonly(
          "expected_input", [](const SourceSampler& s) { return FockState(s.expected_input()); },
          ":return: The target state that will be sampled from.");
}

// The iterator range type must be registered before __iter__ can hand one back to Python.
void register_simple_source_iterator(py::module_& m) {
  live_iterator::register_range<SimpleSourceIterator::Iterator, SimpleSourceIterator::Sentinel>();
  py::classh<SimpleSourceIterator>(m, "SimpleSourceIterator")
      .def("__copy__", &copy_value<SimpleSourceIterator>, py::is_operator())
      .def("__deepcopy__", &deep_copy_value<SimpleSourceIterator>, py::is_operator(), py::arg("memo"))
      // Items are copies: the engine iterator rewrites its current event at every step. The walk
      // points into the object, which the Python iterator keeps alive.
      .def(
          "__iter__",
          [](const SimpleSourceIterator& it) {
            // The walk runs from begin to end of this object's own range. keep_alive<0, 1> ties
            // the returned Python iterator to the SimpleSourceIterator, so the iterator stays
            // valid even when the caller drops its own reference to the object.
            return live_iterator::range(it.begin(), it.end());
          },
          py::keep_alive<0, 1>())
      .def_readwrite("prob_threshold", &SimpleSourceIterator::prob_threshold)
      .def_property_readonly("max_p", [](const SimpleSourceIterator& it) { return it.max_p(); })
      .def_property_readonly("physical_perf", [](const SimpleSourceIterator& it) { return it.physical_perf(); })
      .def_property_readonly("min_photons_filter",
                             [](const SimpleSourceIterator& it) { return static_cast<double>(it.min_photons_filter()); })
      .def_property_readonly("expected_input",
                             [](const SimpleSourceIterator& it) { return FockState(it.expected_input()); });
}

// The constructor defaults describe a perfect source: emission probability 1, multiphoton
// component 0, indistinguishability 1 and no losses, with g2_distinguishable set to True.
void register_source(py::module_& m) {
  // Because __eq__ is marked as an operator, comparing with an object that is not a Source makes
  // pybind11 return NotImplemented rather than raise. The model parameters are exposed read-only,
  // so a Source cannot be changed from Python after construction, and is_g2_distinguishable reads
  // the engine's g2_distinguishable.
  py::classh<Source>(m, "Source", kSourceDoc)
      .def(py::init<double, double, double, double, bool>(), py::arg("emission_probability") = 1.0,
           py::arg("multiphoton_component") = 0.0, py::arg("indistinguishability") = 1.0, py::arg("losses") = 0.0,
           py::arg("g2_distinguishable") = true, "Generic source constructor")
      .def(
          "__eq__", [](const Source& a, const Source& b) { return a == b; }, py::is_operator(), py::arg("other"))
      .def("__copy__", &copy_value<Source>, py::is_operator())
      .def("__deepcopy__", &deep_copy_value<Source>, py::is_operator(), py::arg("memo"))
      .def("generate_distribution", &Source::generate_distribution, py::arg("expected_input"),
           py::arg("prob_threshold") = 0.0, kGenerateDistributionDoc)
      .def("create_sampler", &Source::create_sampler, py::arg("expected_input"), py::arg("min_photons_filter") = 0,
           kCreateSamplerDoc)
      .def("create_simple_iterator", &Source::create_simple_iterator, py::arg("expected_input"),
           py::arg("min_photons_filter") = 0)
      .def_property_readonly("partially_distinguishable", &Source::is_partially_distinguishable,
                             ":return: True if the source needs noisy states to describe its distribution, False "
                             "otherwise (Fock states only)")
      .def_property_readonly("is_perfect", &Source::is_perfect,
                             ":return: True if the source is perfect (its distribution is the expected state with "
                             "probability one), False otherwise")
      .def_property_readonly("emission_probability", &Source::emission_probability)
      .def_property_readonly("multiphoton_component", &Source::multiphoton_component)
      .def_property_readonly("indistinguishability", &Source::indistinguishability)
      .def_property_readonly("losses", &Source::losses)
      .def_property_readonly("is_g2_distinguishable", &Source::g2_distinguishable);
}
