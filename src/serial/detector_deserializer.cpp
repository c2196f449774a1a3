/*
 * Builds shared detector models from IDetector messages. The path overload opens the file, the
 * stream overload parses one message, and the IDetector overload dispatches on the member that is
 * set to the matching builder. Opening, parsing and an unset member fail with std::runtime_error.
 */
#include "serial/detector_deserializer.hpp"

#include <stdexcept>

#include "detector/bs_layered_detector.hpp"
#include "detector/ppnr_detector.hpp"
#include "serial/serial_io.hpp"

namespace Serial {

namespace schema = orbion::schema;

std::shared_ptr<Detector::ADetector> DetectorDeserializer::deserialize(schema::Detector const& message) {
  // The fields are passed through unchecked, so any range check is left to the detector's
  // constructor.
  return std::make_shared<Detector::PPNRDetector>(message.n_wires(), message.max_detections(),
                                                  message.wire_efficiency(), message.name());
}

std::shared_ptr<Detector::ADetector> DetectorDeserializer::deserialize(schema::BSLayeredPPNR const& message) {
  return std::make_shared<Detector::BSLayeredDetector>(message.bs_layers(), message.reflectivity(),
                                                       message.name());
}

std::shared_ptr<Detector::ADetector> DetectorDeserializer::deserialize(schema::IDetector const& message) {
  // The overload is chosen by the static type of each accessor's result.
  switch (message.type_case()) {
    case schema::IDetector::kPpnr:
      return deserialize(message.ppnr());
    case schema::IDetector::kDetector:
      return deserialize(message.detector());
    // This also catches a message whose oneof is not set at all.
    default:
      throw std::runtime_error("Component type not supported by serialization");
  }
}

std::shared_ptr<Detector::ADetector> DetectorDeserializer::deserialize(std::istream& in) {
  schema::IDetector message;
  parseMessage(message, in);
  return deserialize(message);
}

std::shared_ptr<Detector::ADetector> DetectorDeserializer::deserialize(std::filesystem::path const& path) {
  // A missing path or a directory throws here, before any parsing.
  std::ifstream file = openForReading(path);
  return deserialize(file);
}

}  // namespace Serial
