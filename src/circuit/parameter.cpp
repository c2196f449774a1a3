/*
 * Gives each parameter a symbol name, either given or drawn from one process-wide atomic counter,
 * plus an optional value. Copying an anonymous parameter, by construction or by assignment, draws
 * a fresh name, so a copy never joins the source's variable.
 */
#include "circuit/parameter.hpp"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace Symb {

namespace {
// 64 bits so that no two parameters of one process ever share a generated name.
std::atomic<std::uint64_t> anonymous_counter{0};
}  // namespace

std::string Parameter::nextAnonymousName() {
  // fetch_add returns the count before the increment, so the first name drawn is "__0", then
  // "__1".
  return "__" + std::to_string(anonymous_counter.fetch_add(1));
}

Parameter::Parameter() { initSymbol(""); }

Parameter::Parameter(double value) : value_(value) {}

Parameter::Parameter(std::string const& name) { initSymbol(name); }

Parameter::Parameter(Parameter const& other)
    : value_(other.value_), anonymous_(other.anonymous_) {
  symbol_ = other.anonymous_ ? nextAnonymousName() : other.symbol_;
}

// The argument arrives as a copy, so assigning from an anonymous parameter leaves this one with a
// freshly drawn name.
Parameter& Parameter::operator=(Parameter other) {
  std::swap(value_, other.value_);
  std::swap(symbol_, other.symbol_);
  std::swap(anonymous_, other.anonymous_);
  return *this;
}

double Parameter::value() const {
  if (!value_) throw std::runtime_error("Parameter has no value");
  return *value_;
}

void Parameter::initSymbol(std::string const& name) {
  if (name.empty()) {
    symbol_ = nextAnonymousName();
    anonymous_ = true;
  } else {
    symbol_ = name;
    anonymous_ = false;
  }
}

std::ostream& operator<<(std::ostream& os, Parameter const& parameter) {
  if (parameter.hasValue())
    os << parameter.value();
  else if (!parameter.isAnonymous())
    os << '"' << parameter.name() << '"';
  return os;
}

namespace detail {
void raiseAnonymousCounter(std::uint64_t value) {
  std::uint64_t current = anonymous_counter.load();
  // On failure compare_exchange_weak reloads current, so the loop ends once the counter is at or
  // above value, and spurious failures are retried.
  while (current < value && !anonymous_counter.compare_exchange_weak(current, value)) {
  }
}
}  // namespace detail

}  // namespace Symb
