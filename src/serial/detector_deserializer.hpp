#pragma once

#include <filesystem>
#include <istream>
#include <memory>

#include "detector/detector.hpp"
#include "serial/circuit.pb.h"

namespace Serial {

/// Builds detector models from `IDetector` messages; every call makes a new
/// detector with an empty cache. Read errors are std::runtime_error; values the
/// models refuse raise their std::invalid_argument.
struct DetectorDeserializer {
  /// A PPNRDetector(n_wires, max_detections, wire_efficiency, name).
  static std::shared_ptr<Detector::ADetector> deserialize(orbion::schema::Detector const& message);
  /// A BSLayeredDetector(bs_layers, reflectivity, name).
  static std::shared_ptr<Detector::ADetector> deserialize(orbion::schema::BSLayeredPPNR const& message);
  /// The detector of whichever member is set.
  static std::shared_ptr<Detector::ADetector> deserialize(orbion::schema::IDetector const& message);
  /// Parses the whole stream as one `IDetector` message.
  static std::shared_ptr<Detector::ADetector> deserialize(std::istream& in);
  /// Reads the file at `path` as a stream.
  static std::shared_ptr<Detector::ADetector> deserialize(std::filesystem::path const& path);
};

}  // namespace Serial
