#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "circuit/matrix.hpp"
#include "circuit/parameter.hpp"
#include "circuit/variable_manager.hpp"
#include "circuit/visitor.hpp"

namespace Circuit {

/// Abstract linear-optical component spanning `m` consecutive modes. It holds
/// its parameters shared and groups the free ones in its own variable manager.
class ACircuit {
public:
  /// A component of `m` modes with no parameters and a new, empty manager.
  explicit ACircuit(unsigned int m);
  // Copies go through the concrete classes, which start from a fresh manager.
  ACircuit(ACircuit const&) = delete;
  ACircuit& operator=(ACircuit const&) = delete;
  virtual ~ACircuit() = default;

  /// A new independent component of the same kind, with copies of the parameters.
  virtual std::shared_ptr<ACircuit> clone() const = 0;
  /// The m x m unitary at the current parameter values.
  virtual ComplexMatrix unitary() const = 0;
  /// One-line (composites: multi-line) text form.
  virtual std::string describe() const = 0;
  /// Calls the visitor's `process` for the concrete kind.
  virtual void accept(ICircuitVisitor& visitor) const = 0;

  /// Appends a parameter (null is ignored) and registers it if free.
  void addParameter(std::shared_ptr<Symb::Parameter> parameter);
  /// Number of variables that still hold a free parameter.
  std::uint32_t variableCount() const;
  /// Sets variable `name`; std::runtime_error when no variable bears it.
  void setVariableValue(std::string const& name, double value);
  /// Sets value i on every parameter of variable i; one value per variable.
  void setAllVariableValues(std::vector<double> const& values);
  /// Merges the variables of another component into this one's manager.
  void mergeVariables(std::shared_ptr<ACircuit> other);
  /// The variable manager, read-only.
  Symb::VariableManager const& variableManager() const { return *variableManager_; }

  /// Number of modes spanned.
  unsigned int m;
  /// Every parameter, in the order the component added them.
  std::vector<std::shared_ptr<Symb::Parameter>> parameters;

private:
  std::shared_ptr<Symb::VariableManager> variableManager_;
};

/// Writes `describe()`.
std::ostream& operator<<(std::ostream& os, ACircuit const& component);

}  // namespace Circuit
