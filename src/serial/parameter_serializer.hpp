#pragma once

#include <memory>

#include "circuit/parameter.hpp"
#include "serial/circuit.pb.h"

namespace Serial {

/// Conversion between `Symb::Parameter` and the `Parameter` message.
struct ParameterSerializer {
  /// A new message (the caller takes it over): `name`, then `real_value` when
  /// the parameter has a value, else `symbol` = name.
  static orbion::schema::Parameter* serialize(Symb::Parameter const& parameter);
  /// The same, written into an existing (empty) message.
  static void serialize(Symb::Parameter const& parameter, orbion::schema::Parameter& message);
  /// A new parameter. Names "__<digits>" give a new anonymous parameter; a
  /// symbolic expression is refused with std::runtime_error.
  static std::shared_ptr<Symb::Parameter> deserialize(orbion::schema::Parameter const& message);
};

}  // namespace Serial
