#include "serial/parameter_serializer.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace Serial {

namespace {

// The whole text matches ^__[0-9]+$. Checked by hand: libstdc++'s regex engine
// recurses once per character and overflows the stack on long hostile names.
bool isGeneratedName(std::string const& name) {
  return name.size() > 2 && name[0] == '_' && name[1] == '_' &&
         std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A named parameter, or a new anonymous one when the name is a generated name.
std::shared_ptr<Symb::Parameter> fromName(std::string const& name) {
  if (isGeneratedName(name)) return std::make_shared<Symb::Parameter>();
  return std::make_shared<Symb::Parameter>(name);
}

}  // namespace

orbion::schema::Parameter* ParameterSerializer::serialize(Symb::Parameter const& parameter) {
  auto* message = new orbion::schema::Parameter();
  serialize(parameter, *message);
  return message;
}

void ParameterSerializer::serialize(Symb::Parameter const& parameter, orbion::schema::Parameter& message) {
  std::string name = parameter.name();
  // An empty name is not on the wire anyway; setting it would only allocate.
  if (!name.empty()) message.set_name(name);
  if (parameter.hasValue())
    message.set_real_value(parameter.value());
  else
    message.set_symbol(std::move(name));
}

std::shared_ptr<Symb::Parameter> ParameterSerializer::deserialize(
    orbion::schema::Parameter const& message) {
  using Message = orbion::schema::Parameter;
  if (message.type_case() == Message::kExpression)
    throw std::runtime_error("Symbolic expression deserialization has not been implemented yet");
  bool const valued = message.type_case() == Message::kRealValue;
  if (valued && message.name().empty())
    return std::make_shared<Symb::Parameter>(message.real_value());
  if (!message.name().empty()) {
    auto parameter = fromName(message.name());
    if (valued) parameter->setValue(message.real_value());
    return parameter;
  }
  if (message.type_case() == Message::kSymbol) return fromName(message.symbol());
  return std::make_shared<Symb::Parameter>();
}

}  // namespace Serial
