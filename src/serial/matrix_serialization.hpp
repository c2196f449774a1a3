#pragma once

#include <filesystem>
#include <istream>
#include <memory>
#include <ostream>

#include "circuit/matrix.hpp"
#include "serial/circuit.pb.h"

namespace Serial {

/// Conversion between complex matrices and the `Matrix` message (numeric,
/// entries row after row).
struct MatrixSerialization {
  /// The message of `matrix`.
  static std::unique_ptr<orbion::schema::Matrix> serialize(ComplexMatrix const& matrix);
  /// Appends the encoding to the stream; a failed write shows in the stream's state.
  static void toStream(ComplexMatrix const& matrix, std::ostream& out);
  /// Writes the encoding as the whole file; std::runtime_error when that fails.
  static void toFile(ComplexMatrix const& matrix, std::filesystem::path const& path);

  /// The matrix of a message. std::runtime_error for a symbolic matrix, a
  /// negative size, or entries that do not number rows x cols.
  static ComplexMatrix deserialize(orbion::schema::Matrix const& message);
  /// Parses the whole stream as one `Matrix` message.
  static ComplexMatrix deserialize(std::istream& in);
  /// Reads the file at `path` as a stream.
  static ComplexMatrix deserialize(std::filesystem::path const& path);
};

}  // namespace Serial
