#pragma once

#include <cstring>

namespace lucerna_python {

/// The interpreter version this module is built for.
inline constexpr const char* kCompiledPythonVersion = "3.10";

/// True when `runtime_version` (Py_GetVersion()) begins with exactly the
/// compiled version, not followed by another digit ("3.100" is refused).
inline bool python_version_accepted(const char* runtime_version,
                                    const char* compiled = kCompiledPythonVersion) {
  const std::size_t len = std::strlen(compiled);
  if (std::strncmp(runtime_version, compiled, len) != 0) return false;
  const char next = runtime_version[len];
  return !(next >= '0' && next <= '9');
}

}  // namespace lucerna_python
