/*
 * Keeps a name-to-index map beside a vector of variables, so each name owns one slot whose
 * parameters are all set together.
 */
#include "circuit/variable_manager.hpp"

#include <algorithm>
#include <utility>

namespace Symb {

void VariableManager::addParameter(std::shared_ptr<Parameter> parameter) {
  // A parameter that already has a value never becomes a variable, even when it carries a name.
  if (parameter->hasValue()) return;
  // try_emplace stores the next index only for a new name; for an existing name the parameter
  // joins that slot.
  auto [it, inserted] = symbolIndex_.try_emplace(parameter->name(), variables_.size());
  if (inserted)
    variables_.push_back(Variable{std::move(parameter)});
  else
    variables_[it->second].push_back(std::move(parameter));
}

void VariableManager::merge(VariableManager const& other) {
  for (auto const& [name, index] : other.symbolIndex_) {
    Variable const& incoming = other.variables_[index];
    auto [it, inserted] = symbolIndex_.try_emplace(name, variables_.size());
    if (inserted) {
      variables_.push_back(incoming);
    } else {
      Variable& target = variables_[it->second];
      // The shared pointers are copied, so both managers then refer to the same Parameter objects.
      target.insert(target.end(), incoming.begin(), incoming.end());
    }
  }
}

bool VariableManager::setValue(std::string const& name, double value) {
  auto it = symbolIndex_.find(name);
  if (it == symbolIndex_.end()) return false;
  // The slot remains afterwards: symbolCount is unchanged and variableCount drops by one if the
  // variable was free.
  for (auto const& parameter : variables_[it->second]) parameter->setValue(value);
  return true;
}

std::uint32_t VariableManager::variableCount() const {
  return static_cast<std::uint32_t>(
      std::count_if(variables_.begin(), variables_.end(), [](Variable const& variable) {
        return std::any_of(variable.begin(), variable.end(),
                           [](auto const& parameter) { return !parameter->hasValue(); });
      }));
}

}  // namespace Symb
