/*
 * Holds each component's parameter list beside its own variable manager, whose variables each
 * group one or more parameters and are set by name or by position. Composites call mergeVariables
 * on every child they add, so values can be set from the outermost circuit.
 */
#include "circuit/component.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace Circuit {

ACircuit::ACircuit(unsigned int m)
    : m(m), variableManager_(std::make_shared<Symb::VariableManager>()) {}

void ACircuit::addParameter(std::shared_ptr<Symb::Parameter> parameter) {
  // Null is skipped before either list sees it, so the parameter list and the manager stay in
  // step.
  if (!parameter) return;
  parameters.push_back(parameter);
  variableManager_->addParameter(std::move(parameter));
}

std::uint32_t ACircuit::variableCount() const { return variableManager_->variableCount(); }

void ACircuit::setVariableValue(std::string const& name, double value) {
  if (!variableManager_->setValue(name, value))
    throw std::runtime_error(fmt::format("ACircuit::setVariableValue: symbol '{}' not found", name));
}

void ACircuit::setAllVariableValues(std::vector<double> const& values) {
  auto const& variables = variableManager_->variables();
  // The sizes must match exactly, and the check runs before any write, so a mismatch leaves every
  // value untouched.
  if (values.size() != variables.size())
    throw std::runtime_error("ACircuit::setAllVariableValues: invalid values size");
  for (std::size_t i = 0; i < values.size(); ++i)
    for (auto const& parameter : variables[i]) parameter->setValue(values[i]);
}

void ACircuit::mergeVariables(std::shared_ptr<ACircuit> other) {
  variableManager_->merge(*other->variableManager_);
}

std::ostream& operator<<(std::ostream& os, ACircuit const& component) {
  return os << component.describe();
}

}  // namespace Circuit
