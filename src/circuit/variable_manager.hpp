#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "circuit/parameter.hpp"

namespace Symb {

/// Groups free parameters into variables: a variable is every registered
/// parameter bearing one symbol name. Variables keep the order in which their
/// names arrived; bulk assignment follows that order.
class VariableManager {
public:
  using Variable = std::vector<std::shared_ptr<Parameter>>;

  /// Registers a free parameter under its name; a parameter with a value is ignored.
  void addParameter(std::shared_ptr<Parameter> parameter);
  /// Appends the variables of `other`, walking its names in byte order; equal
  /// names join the existing variable. `other` must be another manager.
  void merge(VariableManager const& other);
  /// Sets every parameter of variable `name`; false when no variable bears it.
  bool setValue(std::string const& name, double value);
  /// Number of variables that still hold a parameter without value.
  std::uint32_t variableCount() const;
  /// Number of variables, free or not.
  std::uint32_t symbolCount() const { return static_cast<std::uint32_t>(variables_.size()); }
  /// The variables in index order.
  std::vector<Variable> const& variables() const { return variables_; }

private:
  std::map<std::string, std::uint64_t> symbolIndex_;
  std::vector<Variable> variables_;
};

}  // namespace Symb
