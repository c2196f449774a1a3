/*
 * Builds the runtime_error messages for a backend whose unitary and input state sizes disagree or
 * were never set, naming each setter that the Setup flags show was not called.
 */
#include "backend/setup_errors.hpp"

#include <stdexcept>
#include <string>

namespace Backend {

namespace {

const std::string kMismatch = "Matrix/input state sizes mismatch";

// What is missing and what to call, lower-case; empty when both setters were called.
std::string missing(Setup setup) {
  if (!setup.unitary && !setup.input_state)
    return "no unitary and no input state were set; call set_unitary and set_input_state first";
  if (!setup.unitary) return "no unitary was set; call set_unitary first";
  if (!setup.input_state) return "no input state was set; call set_input_state first";
  return {};
}

}  // namespace

void throw_size_mismatch() { throw std::runtime_error(kMismatch); }

void throw_size_mismatch(Setup setup) {
  const std::string what = missing(setup);
  throw std::runtime_error(what.empty() ? kMismatch : kMismatch + ": " + what);
}

void throw_no_input_state(Setup setup) {
  // Forcing input_state to false makes missing return one of its two non-empty texts, whose first
  // letter becomes capital, e.g. "No input state was set; call set_input_state first".
  setup.input_state = false;
  std::string what = missing(setup);
  what.front() = 'N';
  throw std::runtime_error(what);
}

}  // namespace Backend
