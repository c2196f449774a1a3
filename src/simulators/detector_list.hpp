#pragma once

#include "detector/detector.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace simulators {

/// One detector per output mode (detector i observes mode i), or empty: no detector model.
using DetectorList = std::vector<std::unique_ptr<Detector::ADetector>>;

/// A DetectorList whose copies clone every detector (caches included), so that its owner can be copied.
class CopyableDetectorList : public DetectorList {
 public:
  CopyableDetectorList() = default;
  CopyableDetectorList(DetectorList&& detectors) noexcept : DetectorList(std::move(detectors)) {}
  CopyableDetectorList(const CopyableDetectorList& other);
  CopyableDetectorList(CopyableDetectorList&&) noexcept = default;
  CopyableDetectorList& operator=(const CopyableDetectorList& other);
  CopyableDetectorList& operator=(CopyableDetectorList&&) noexcept = default;
  ~CopyableDetectorList() = default;
};

/// The combined behaviour code of a list: 0 when empty or all perfect, 1 when all threshold,
/// 3 as soon as one is probabilistic, 2 for every other mix.
int combined_behaviour(const DetectorList& detectors);

/// The detectors of serial-format `IDetector` messages, one per entry; an empty entry stands for a
/// perfect photon-number-resolving detector named "Perfect". The whole list is built or nothing:
/// a failing entry throws the deserializer's error.
DetectorList detectors_from_serial(const std::vector<std::string>& serialized);

}  // namespace simulators
