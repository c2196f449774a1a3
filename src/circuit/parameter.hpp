#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace Symb {

/// A real circuit parameter: either known (holds a value) or free (a variable
/// still to be set). Free parameters are identified by their symbol name, which
/// is the given name or a generated anonymous one ("__" + a process-wide number).
class Parameter {
public:
  /// A free anonymous parameter.
  Parameter();
  /// A fixed parameter holding `value`; it has no name and is not anonymous.
  Parameter(double value);
  /// A free parameter called `name`; an empty name makes it anonymous.
  Parameter(std::string const& name);
  /// Copies value and name; a copy of an anonymous parameter draws a fresh name.
  Parameter(Parameter const& other);
  /// Exchanges value, name and anonymous flag with the (copied) argument.
  Parameter& operator=(Parameter other);

  /// The value; throws std::runtime_error "Parameter has no value" when free.
  double value() const;
  /// Whether a value is held.
  bool hasValue() const { return value_.has_value(); }
  /// Stores `value`, replacing any previous one.
  void setValue(double value) { value_ = value; }
  /// A copy of the symbol name (empty for a parameter made from a value).
  std::string name() const { return symbol_; }
  /// Whether the name was generated.
  bool isAnonymous() const { return anonymous_; }
  /// Sets the name; an empty `name` draws the next anonymous name.
  void initSymbol(std::string const& name);

private:
  /// "__" followed by the counter's value before one atomic increment.
  static std::string nextAnonymousName();

  std::optional<double> value_;
  std::string symbol_;
  bool anonymous_ = false;
};

/// Writes the value if there is one, else the quoted name of a named parameter,
/// else nothing.
std::ostream& operator<<(std::ostream& os, Parameter const& parameter);

namespace detail {
/// Moves the anonymous-name counter up to `value` (never down), so tests can
/// reach names beyond 32 bits without drawing billions of them.
void raiseAnonymousCounter(std::uint64_t value);
}  // namespace detail

}  // namespace Symb
