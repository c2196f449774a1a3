/*
 * Copying of detector lists, their combined behaviour code, and building a list from serialized
 * messages. Copies clone every detector, so two lists never share one. Deserialized detectors are
 * cloned out of their shared pointers into owned ones.
 */
#include "simulators/detector_list.hpp"

#include "detector/ppnr_detector.hpp"
#include "serial/detector_deserializer.hpp"

#include <sstream>

namespace simulators {

CopyableDetectorList::CopyableDetectorList(const CopyableDetectorList& other) : DetectorList() {
  reserve(other.size());
  for (const auto& detector : other) push_back(detector->clone());
}

CopyableDetectorList& CopyableDetectorList::operator=(const CopyableDetectorList& other) {
  // The copy is built first, so a throwing clone leaves this list unchanged.
  if (this != &other) *this = CopyableDetectorList(other);
  return *this;
}

int combined_behaviour(const DetectorList& detectors) {
  if (detectors.empty()) return 0;
  int code = detectors.front()->behaviour();
  for (const auto& detector : detectors) {
    const int b = detector->behaviour();
    // For example, codes {1, 1, 0} go 1, 1, then 2. The pair (1, 0) is neither both 0 nor both 1,
    // and neither code is above 2.
    if (code == 0 && b == 0)
      code = 0;
    else if (code == 1 && b == 1)
      code = 1;
    else if (code > 2 || b > 2)
      return 3;
    else
      code = 2;
  }
  return code;
}

DetectorList detectors_from_serial(const std::vector<std::string>& serialized) {
  DetectorList detectors;
  detectors.reserve(serialized.size());
  for (const std::string& bytes : serialized) {
    if (bytes.empty()) {
      detectors.push_back(std::make_unique<Detector::PPNRDetector>(0, 0, 1.0, "Perfect"));
      continue;
    }
    std::istringstream in(bytes);
    // Cloning turns the shared detector into one owned by the list alone, and the shared one is
    // released at once.
    detectors.push_back(Serial::DetectorDeserializer::deserialize(in)->clone());
  }
  return detectors;
}

}  // namespace simulators
