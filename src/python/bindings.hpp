#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include "engine_casters.hpp"

namespace py = pybind11;

/// A new T for a py::init factory that builds it in place: made with its count in one allocation,
/// so that the new object's holder allocates nothing more. (Where the holder of a std::unique_ptr's
/// value cannot allocate its count, pybind11 deletes the value twice.)
template <class T, class... Args>
std::shared_ptr<T> make_held(Args&&... args) {
  return std::make_shared<T>(std::forward<Args>(args)...);
}

// One registration function per bound area; module.cpp calls them in the
// module's fixed registration order (a class must be registered before any
// signature that names it).

void register_permanents(py::module_& m);
void register_annotation(py::module_& m);
void register_parsed_basic_state(py::module_& m);
void register_annotated_fock_state(py::module_& m);
void register_fock_state(py::module_& m);
void register_noisy_fock_state(py::module_& m);
void register_state_vector(py::module_& m);
void register_fock_spaces(py::module_& m);
void register_post_select(py::module_& m);
void register_circuit_optimizer(py::module_& m);
void register_rectangular_decomposer(py::module_& m);
void register_slos(py::module_& m);
void register_slap(py::module_& m);
void register_clifford2017(py::module_& m);
void register_logging(py::module_& m);
void register_config(py::module_& m);
void register_set_seed(py::module_& m);
void register_bs_count(py::module_& m);
void register_bs_samples(py::module_& m);
void register_bs_distribution(py::module_& m);
void register_sv_distribution(py::module_& m);
void register_source_sampler(py::module_& m);
void register_simple_source_iterator(py::module_& m);
void register_source(py::module_& m);
void register_sampling_simulator(py::module_& m);
void register_strong_simulator(py::module_& m);
