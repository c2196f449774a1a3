/*
 * Helpers for the serial tests: they run circuits and protocol-buffer messages to and from byte
 * strings, print bytes as hex, catch what the protocol-buffer runtime logs and give each test its
 * own scratch directory. A circuit round trip is toBytes followed by fromBytes, both going through
 * in-memory streams. LogCapture and TempDir clean up in their destructors, so each one lasts
 * exactly as long as the test scope that holds it.
 */
#pragma once

// Byte helpers shared by the serial tests.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "serial/circuit_deserializer.hpp"
#include "serial/circuit_serializer.hpp"

namespace serial_testing {

// Writes the circuit through CircuitSerializer::toStream into an in-memory stream, so the result
// can be compared byte for byte or handed back to fromBytes.
inline std::string toBytes(Circuit::CompositeCircuit const& circuit) {
  std::ostringstream out;
  Serial::CircuitSerializer::toStream(circuit, out);
  return out.str();
}

inline std::string toBytes(google::protobuf::Message const& message) {
  std::string bytes;
  // The partial form skips the check for required fields, so a message with required fields unset
  // still produces bytes.
  message.SerializePartialToString(&bytes);
  return bytes;
}

inline std::shared_ptr<Circuit::CompositeCircuit> fromBytes(std::string const& bytes) {
  std::istringstream in(bytes);
  return Serial::CircuitDeserializer::deserialize(in);
}

/// "10 04 22 ..." for the bytes.
inline std::string hex(std::string const& bytes) {
  std::string text;
  // Two hex digits and the terminator fit in three bytes, and snprintf cannot write past the
  // buffer.
  char buffer[4];
  for (unsigned char c : bytes) {
    std::snprintf(buffer, sizeof buffer, "%02x", c);
    // A space goes only between bytes: empty input gives an empty string, and one byte gives two
    // digits with no trailing space.
    if (!text.empty()) text += ' ';
    text += buffer;
  }
  return text;
}

/// Collects what the protocol-buffer runtime logs while it lives.
class LogCapture {
public:
  // The handler is swapped in and the previous one kept. The shared static vector is cleared, so
  // each capture starts empty, but all live captures write to the same lines.
  LogCapture() : previous_(google::protobuf::SetLogHandler(&LogCapture::record)) { lines().clear(); }
  ~LogCapture() { google::protobuf::SetLogHandler(previous_); }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> collected;
    return collected;
  }
  std::string all() const {
    std::string text;
    for (auto const& line : lines()) text += line + "\n";
    return text;
  }

private:
  static void record(google::protobuf::LogLevel, const char*, int, std::string const& message) {
    lines().push_back(message);
  }
  google::protobuf::LogHandler* previous_;
};

/// A fresh directory removed with everything in it at the end of the test.
class TempDir {
public:
  TempDir() {
    // The process id together with this per-process counter gives each TempDir in a run its own
    // name.
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("lucerna_serial_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path operator/(std::string const& name) const { return path_ / name; }
  std::filesystem::path const& path() const { return path_; }

private:
  std::filesystem::path path_;
};

}  // namespace serial_testing
