#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <istream>
#include <ostream>

#include <google/protobuf/message.h>

namespace Serial {

/// Parses the whole stream as one message; std::runtime_error "Could not parse
/// serialized content" when it is not a valid encoding or the stream fails.
void parseMessage(google::protobuf::Message& message, std::istream& in);

/// Writes the message's encoding to the stream, without framing; a refused
/// message or failed write sets the stream's failbit.
void writeMessage(google::protobuf::Message const& message, std::ostream& out);

/// Opens an existing regular file for binary reading; std::runtime_error
/// "File not found: <path>" or "Could not open file: <path>".
std::ifstream openForReading(std::filesystem::path const& path);

/// Truncates or creates the file, lets `write` fill it and closes it; std::runtime_error
/// "Could not serialize circuit to file: <path>" when opening, writing or closing fails.
void writeFile(std::filesystem::path const& path, std::function<void(std::ostream&)> const& write);

}  // namespace Serial
