// Python classes SLOS_V2, SLOS_V3 and SLOS, and the function all_prob_normalize_output.
// SLOS.all_amplitudes gives raw path sums (the normalised amplitude times sqrt(prod s_i! / prod t_j!));
// SLOS_V2 and SLOS_V3 give normalised amplitudes.
#include "state_kit.hpp"

#include "backend_use.hpp"
#include "backend/slos/slos.hpp"
#include "backend/slos/slos_v2.hpp"
#include "backend/slos/slos_v3.hpp"
#include "bindings.hpp"
#include "convert.hpp"
#include "postselect/post_select.hpp"
#include "states/fock_state.hpp"
#include "states/fs_array.hpp"
#include "states/fs_mask.hpp"

#include <Eigen/Core>

#include <optional>
#include <utility>

namespace {

constexpr const char* kNormalizeDoc =
    "Normalises a vector of reals with coefficients built from the factorials of the photon counts in each mode\n"
    "of the states of an FSArray.\n"
    "\n"
    "For instance, for a three-element vector over |3,0>, |2,1> and |0,3>, the coefficients are 3!*0! = 6,\n"
    "2!*1! = 2 and 0!*3! = 6.\n"
    "\n"
    ":param c: A vector of reals\n"
    ":param fsa: An FSArray whose size must match the vector's\n"
    ":return: Nothing: ``c`` becomes the normalised vector\n";

constexpr const char* kSlosV2Doc =
    "SLOS strong simulation backend, second generation: every output amplitude and probability of a unitary on an\n"
    "input Fock state, propagated layer by layer over a Fock space that keeps only the states from which an accepted\n"
    "output can still be reached, forward or backward (``set_backward``).\n"
    "Choose it for a rectangular matrix, which SLOS_V3 refuses; otherwise prefer SLOS_V3.\n";

constexpr const char* kSlosV3Doc =
    "SLOS strong simulation backend, third generation: every output amplitude and probability of a unitary on an\n"
    "input Fock state, propagated photon by photon over a link map of the output space, compiled once per mode\n"
    "count, photon count and filter.\n"
    "The one to choose: the fastest when one output space serves several unitaries or input states.\n";

constexpr const char* kSlosDoc =
    "SLOS strong simulation backend, first generation, with a mask (``set_mask``) but no post-selection.\n"
    "Its ``all_amplitudes`` returns un-normalised path sums, the amplitude of output t times\n"
    "sqrt(prod s_i! / prod t_j!) for the input s; its probabilities and distribution are normalised. Prefer SLOS_V3.\n";

// The filter owns its own copy of the expression, so later changes to the Python object do not reach it.
FockStatePredicate post_select_filter(std::optional<PostSelect> ps) {
  if (!ps) return {};
  return [ps = std::move(*ps)](const FockState& state) { return ps(state); };
}

// The members shared by the three generations, in their registration order.
// Every call holds the backend's use lock (see backend_use.hpp).
template <class Backend_>
void def_common(py::classh<Backend_>& cls) {
  using backend_use::held;
  using backend_use::held_for_distribution;
  using backend_use::held_for_list;
  cls.def(py::init<>())
      .def(
          "set_unitary",
          [](Backend_& b, convert::UnitaryArg u) {
            const auto hold = backend_use::hold(b);
            b.setUnitary(std::move(u.matrix));
          },
          py::arg("u"))
      .def("set_input_state", held<Backend_>(&Backend_::setInputState), py::arg("fockstate"))
      .def("all_amplitudes",
           held_for_list<Backend_>(&Backend_::getAmplitudes, Backend::Reading::amplitudes, "amplitudes"))
      .def("all_probabilities",
           held_for_list<Backend_>(&Backend_::computeProbabilities, Backend::Reading::probabilities, "probabilities"))
      .def("distribution", held_for_distribution<Backend_>(&Backend_::computeProbabilityDistribution));
}

// SLOS_V2 and SLOS_V3: the common members, then the filter, direction and output-space members.
template <class Backend_>
void def_layered(py::classh<Backend_>& cls) {
  using backend_use::held;
  def_common(cls);
  cls.def(
         "set_post_select",
         [](Backend_& b, std::optional<PostSelect> mask) {
           const auto hold = backend_use::hold(b);
           b.set_predicate(post_select_filter(std::move(mask)));
         },
         py::arg("mask"))
      .def("set_mask", held<Backend_>(&Backend_::setMask), py::arg("mask"))
      .def("set_backward", held<Backend_>(&Backend_::set_backward), py::arg("bool"))
      .def("get_index", held<Backend_>(&Backend_::get_index))
      .def("get_states", held<Backend_>(&Backend_::getFockSpace));
}

}  // namespace

void register_slos(py::module_& m) {
  // Works in place on the caller's float64 buffer: the non-const Ref never converts or copies. The
  // interpreter lock stays held, since the FSArray may generate its states on first use.
  m.def("all_prob_normalize_output", &Backend::allProbabilitiesNormalizeOutput, py::arg("c").noconvert(),
        py::arg("fsa"), kNormalizeDoc);

  py::classh<Backend::SLOS_V2> v2(m, "SLOS_V2", kSlosV2Doc);
  def_layered(v2);

  py::classh<Backend::SLOS_V3> v3(m, "SLOS_V3", kSlosV3Doc);
  def_layered(v3);

  py::classh<Backend::SLOS> v1(m, "SLOS", kSlosDoc);
  def_common(v1);
  v1.def("set_mask", backend_use::held<Backend::SLOS>(&Backend::SLOS::setMask), py::arg("mask"));
}
