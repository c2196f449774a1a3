/*
 * Converts complex matrices to and from the Matrix message. Serialization writes the sizes and one
 * numeric entry per element, in the matrix's storage order. Deserialization refuses symbolic data
 * and checks the sizes against the entries present before it allocates. The stream and file
 * overloads wrap these with the shared I/O helpers.
 */
#include "serial/matrix_serialization.hpp"

#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

#include "serial/serial_io.hpp"

namespace Serial {

std::unique_ptr<orbion::schema::Matrix> MatrixSerialization::serialize(ComplexMatrix const& matrix) {
  auto message = std::make_unique<orbion::schema::Matrix>();
  message->set_rows(static_cast<std::int32_t>(matrix.rows()));
  message->set_cols(static_cast<std::int32_t>(matrix.cols()));
  // The raw allocation is handed to the message by set_allocated_numeric below, which then owns
  // it.
  auto* numeric = new orbion::schema::MatrixDouble();
  // Reserving the full count up front avoids regrowth while the entries are appended.
  numeric->mutable_data()->Reserve(static_cast<int>(matrix.size()));
  // Row-major storage: entry k is element (k / cols, k % cols).
  for (Eigen::Index k = 0; k < matrix.size(); ++k) {
    auto* entry = numeric->add_data();
    entry->set_real_value(matrix.data()[k].real());
    entry->set_imaginary_value(matrix.data()[k].imag());
  }
  message->set_allocated_numeric(numeric);
  return message;
}

void MatrixSerialization::toStream(ComplexMatrix const& matrix, std::ostream& out) {
  writeMessage(*serialize(matrix), out);
}

void MatrixSerialization::toFile(ComplexMatrix const& matrix, std::filesystem::path const& path) {
  writeFile(path, [&matrix](std::ostream& out) { toStream(matrix, out); });
}

ComplexMatrix MatrixSerialization::deserialize(orbion::schema::Matrix const& message) {
  // Widening to 64 bits makes the product below exact.
  std::int64_t const rows = message.rows();
  std::int64_t const cols = message.cols();
  if (rows < 0 || cols < 0)
    throw std::runtime_error(fmt::format("Invalid matrix size: {} x {}", rows, cols));
  // This is checked before numeric() is read, so symbolic data never reaches the size test.
  if (message.data_case() == orbion::schema::Matrix::kSymbolic)
    throw std::runtime_error("Deserialization of symbolic matrices is not yet supported");
  // Two int32 factors cannot overflow 64 bits; comparing with the entries
  // actually present bounds the allocation by the size of the input.
  std::int64_t const expected = rows * cols;
  auto const& data = message.numeric().data();
  // For example, a 3 x 4 message needs exactly 12 entries, and 11 or 13 entries throw. With no
  // data member set, numeric() is the empty default, so only 0 x 0 passes.
  if (expected != data.size())
    throw std::runtime_error(fmt::format("Matrix holds {} entries instead of {} x {}",
                                         data.size(), rows, cols));
  // The matrix is sized only after the check, so a huge declared size with few entries never
  // allocates.
  ComplexMatrix matrix(rows, cols);
  for (int k = 0; k < data.size(); ++k)
    matrix.data()[k] = {data[k].real_value(), data[k].imaginary_value()};
  return matrix;
}

ComplexMatrix MatrixSerialization::deserialize(std::istream& in) {
  orbion::schema::Matrix message;
  parseMessage(message, in);
  return deserialize(message);
}

ComplexMatrix MatrixSerialization::deserialize(std::filesystem::path const& path) {
  std::ifstream file = openForReading(path);
  return deserialize(file);
}

}  // namespace Serial
