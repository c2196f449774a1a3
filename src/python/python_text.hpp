#pragma once

// The texts handed to Python (__repr__, __str__) of values that can be large: a distribution of
// 252271 states writes 14.7 million characters. A text is written once to measure it, keeping
// nothing but its first bytes, and a short one is done there. A longer one is checked against the
// memory left, as any large structure is (check_memory), then written again into the Python str
// itself: the str is all it takes, where a buffer grown as the text was written, its copy and the
// str decoded from it took about three times its size.

#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <functional>
#include <string>

namespace py = pybind11;

namespace python_text {

/// Writes a text through `out`, as fmt::format_to does.
using Write = std::function<void(fmt::appender out)>;

/// The text that `write` writes, as a Python str; `name()` names the value in a refusal, made for
/// one only: MemoryError "Not enough memory for the text of {name()}: ... ({n} characters) ..."
/// (check_memory) where the memory left cannot hold a long text. A text that goes into a message
/// (entry_guard::text_in_message) is made as the message shows it (ShownText), the whole text never.
py::str text(const Write& write, const std::function<std::string()>& name);

/// The text of `value` with the format "{}", as text() makes it.
template <class T, class Name>
py::str formatted(const T& value, const Name& name) {
  return text([&](fmt::appender out) { fmt::format_to(out, "{}", value); }, name);
}

}  // namespace python_text
