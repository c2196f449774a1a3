// Python class Config: static properties over the global configuration record.
#include "bindings.hpp"
#include "runtime/config.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>

namespace {

// Attached to the class through the .doc() assignment at the end of register_config, since
// def_property_static takes no class docstring.
constexpr const char* doc_config = R"doc(
Global configuration of the module. All members are static: no instance is needed.

- ``compute_max_thread_count``: the maximum number of CPU threads used by the parallel algorithms. By default, the
  module uses as many CPU cores as possible (value 0). The parallel algorithms are:

  - the circuit optimiser (``CircuitOptimizer``),
  - the Clifford2017 sampling back-end,
  - permanent computation,
  - the permanent estimate by Gurvits's method,
  - the noisy sampling simulator.

  A call never starts more threads than it has blocks of work, nor more than 1024, whatever this value is.

- ``use_single_precision``: switches between single and double precision for the algorithms that support it
  (currently only the Clifford2017 back-end). ``True`` means 32-bit floating point numbers (64 bits per complex
  value), ``False`` 64-bit floating point numbers (128 bits per complex value).

- ``unitary_check_precision``: the tolerance used when testing whether a matrix is unitary. It may have to be raised
  for larger matrices. Its default is the same as NumPy's (1e-6).

Example:

>>> import lucerna as lc
>>> lc.Config.unitary_check_precision = 1e-4
)doc";

}  // namespace

// Every getter and setter reads or writes the global config record directly, so a change applies
// to the next engine call that reads it. The py::object parameter is the class itself and is
// ignored. The boolean and precision setters store their values as given, with no check.
void register_config(py::module_& m) {
  py::classh<Config>(m, "Config")
      .def_property_static(
          "compute_max_thread_count", [](const py::object&) { return config.compute_max_thread_count; },
          [](const py::object&, int count) {
            // The field is unsigned: a negative count would read back as a limit of billions of threads.
            if (count < 0)
              throw std::invalid_argument(
                  fmt::format("compute_max_thread_count must be 0 or positive (here is {})", count));
            // The cast is reached only after the sign check. A value of 8 is stored as 8, while -1
            // never gets here: it throws std::invalid_argument, which pybind11 turns into a Python
            // ValueError.
            config.compute_max_thread_count = static_cast<std::uint32_t>(count);
          })
      .def_property_static(
          "use_single_precision", [](const py::object&) { return config.use_single_precision; },
          [](const py::object&, bool single) { config.use_single_precision = single; })
      .def_property_static(
          "unitary_check_precision", [](const py::object&) { return config.unitary_check_precision; },
          [](const py::object&, double precision) { config.unitary_check_precision = precision; })
      .doc() = doc_config;
}
