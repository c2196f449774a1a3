// Entry of the extension module: version check, multi-phase initialisation
// with pybind11's module cache, and the one registration order.
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "bindings.hpp"
#include "entry_guard.hpp"
#include "exit_guard.hpp"
#include "runtime/fork.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/rng.hpp"
#include "runtime/text.hpp"
#include "version_check.hpp"

namespace {

void translate_keyboard_interrupt(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const KeyboardInterruptException& e) {
    PyErr_SetString(PyExc_KeyboardInterrupt, e.what());
  }
}

// pybind11 hands e.what() to Python as UTF-8; a message that quotes bytes which are not UTF-8
// would reach Python empty. Such messages are escaped here and raised as the same Python type
// pybind11 would choose; every other exception goes on to pybind11's own translation.
void translate_undecodable_message(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const KeyboardInterruptException&) {
    throw;
  } catch (const std::exception& e) {
    if (is_valid_utf8(e.what())) throw;
    const std::string text = escape_invalid_utf8(e.what());
    PyObject* type = PyExc_RuntimeError;
    try {
      throw;
    } catch (const std::bad_alloc&) {
      type = PyExc_MemoryError;
    } catch (const std::domain_error&) {
      type = PyExc_ValueError;
    } catch (const std::invalid_argument&) {
      type = PyExc_ValueError;
    } catch (const std::length_error&) {
      type = PyExc_ValueError;
    } catch (const std::out_of_range&) {
      type = PyExc_IndexError;
    } catch (const std::range_error&) {
      type = PyExc_ValueError;
    } catch (const std::overflow_error&) {
      type = PyExc_OverflowError;
    } catch (const std::exception&) {
    }
    PyErr_SetString(type, text.c_str());
  }
}

// An exception thrown while the interpreter's MemoryError is pending comes from an allocation that
// failed: pybind11 reports a list, tuple or dict that it could not allocate as RuntimeError, whose
// message may not even fit. The MemoryError stands.
void keep_pending_memory_error(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const py::error_already_set&) {
    throw;
  } catch (...) {
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) throw;
  }
}

void register_api(py::module_& m) {
  register_permanents(m);
  register_annotation(m);
  register_parsed_basic_state(m);
  register_annotated_fock_state(m);
  register_fock_state(m);
  register_noisy_fock_state(m);
  register_state_vector(m);
  register_fock_spaces(m);
  register_post_select(m);
  register_circuit_optimizer(m);
  register_rectangular_decomposer(m);
  register_slos(m);
  register_slap(m);
  register_clifford2017(m);
  register_logging(m);
  register_config(m);
  register_set_seed(m);
  register_bs_count(m);
  register_bs_samples(m);
  register_bs_distribution(m);
  register_sv_distribution(m);
  register_source_sampler(m);
  register_simple_source_iterator(m);
  register_source(m);
  register_sampling_simulator(m);
  register_strong_simulator(m);
}

int module_exec(PyObject* pm) {
  try {
    auto m = py::reinterpret_borrow<py::module_>(pm);
    py::object name = m.attr("__spec__").attr("name");
    if (!py::isinstance<py::str>(name)) name = py::str(name);
    // A second import of the same module in this interpreter registers nothing.
    if (py::detail::get_cached_module(py::reinterpret_borrow<py::str>(name)) != nullptr) return 0;

    // No SIGINT handler here: the interruptible calls arm one for their own duration only. A
    // Ctrl-C that comes while the main thread is in none of them is handed on to the
    // interpreter, which raises it there.
    const auto main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    InterruptSignalHandler::set_main_thread(main_thread);
    register_fork_handlers();
    exit_guard::install(main_thread);
    py::register_exception_translator(&translate_keyboard_interrupt);
    py::register_local_exception_translator(&translate_undecodable_message);
    py::register_local_exception_translator(&keep_pending_memory_error);  // tried first

    m.doc() = "Lucerna: optimised classes and functions for simulating linear-optics quantum circuits";
    m.attr("__version__") = "1.3.1";
    const entry_guard::NewClasses classes;
    register_api(m);
    classes.guard(m);

    py::detail::cache_completed_module(m);
    return 0;
  } catch (py::error_already_set& e) {
    py::raise_from(e, PyExc_ImportError, "initialization failed");
  } catch (const std::exception& e) {
    py::set_error(PyExc_ImportError, e.what());
  }
  return -1;
}

}  // namespace

void register_set_seed(py::module_& m) {
  m.def("set_seed", [](std::uint32_t seed) { RNG::set_seed(seed); }, py::arg("seed"),
        "Fix a seed in the random number generator through the whole library.\n"
        "This call is thread safe and parallel computations are deterministic once a seed has been set: sampling "
        "(``Clifford2017``, ``SamplingSimulator``) and the permanent estimates give the same results whatever "
        "``Config.compute_max_thread_count`` is. The optimiser's trials are seeded in a fixed order too, but which "
        "of them run before the threshold is met depends on the threads.\n"
        "\n"
        ":param seed: The seed value\n");
}

extern "C" PYBIND11_EXPORT PyObject* PyInit_lucerna() {
  const char* runtime_version = Py_GetVersion();
  if (!lucerna_python::python_version_accepted(runtime_version)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, "
                 "but the interpreter version is incompatible: %s.",
                 lucerna_python::kCompiledPythonVersion, runtime_version);
    return nullptr;
  }
  try {
    PYBIND11_ENSURE_INTERNALS_READY
    static py::detail::slots_array slots = py::detail::init_slots(&module_exec);
    static PyModuleDef def{PyModuleDef_HEAD_INIT, "lucerna", nullptr, 0, nullptr,
                           slots.data(), nullptr, nullptr, nullptr};
    return PyModuleDef_Init(&def);
  } catch (py::error_already_set& e) {
    py::raise_from(e, PyExc_ImportError, "initialization failed");
  } catch (const std::exception& e) {
    py::set_error(PyExc_ImportError, e.what());
  }
  return nullptr;
}
