/*
 * Shared protobuf stream and file helpers for the serializers. Reading reports failures as
 * std::runtime_error, while writing to a stream reports them through the stream's failbit.
 * writeFile turns that failbit into an exception once the file is closed.
 */
#include "serial/serial_io.hpp"

#include <stdexcept>
#include <string>

namespace Serial {

void parseMessage(google::protobuf::Message& message, std::istream& in) {
  // ParseFromIstream consumes the stream to its end, so it cannot hold anything after the message.
  if (!message.ParseFromIstream(&in)) throw std::runtime_error("Could not parse serialized content");
}

void writeMessage(google::protobuf::Message const& message, std::ostream& out) {
  // A partial serialization skips the check for required fields.
  if (!message.SerializePartialToOstream(&out)) out.setstate(std::ios::failbit);
}

std::ifstream openForReading(std::filesystem::path const& path) {
  // status is used because it reports a missing path without throwing.
  if (!std::filesystem::is_regular_file(std::filesystem::status(path)))
    throw std::runtime_error("File not found: " + path.native());
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) throw std::runtime_error("Could not open file: " + path.native());
  return file;
}

void writeFile(std::filesystem::path const& path, std::function<void(std::ostream&)> const& write) {
  std::string const failure = "Could not serialize circuit to file: " + path.native();
  std::ofstream file(path, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!file.is_open()) throw std::runtime_error(failure);
  write(file);
  // A full disk or a lost device shows only when the buffer is flushed.
  file.close();
  // The failbit covers the write callback's failures as well as the failure on close.
  if (file.fail()) throw std::runtime_error(failure);
}

}  // namespace Serial
