#pragma once

namespace Detector {

class PPNRDetector;
class BSLayeredDetector;

/// Double dispatch over the detector models; each model's `accept` calls the
/// overload of its own class.
class IDetectorVisitor {
public:
  virtual ~IDetectorVisitor() = default;
  virtual void process(PPNRDetector const& detector) = 0;
  virtual void process(BSLayeredDetector const& detector) = 0;
};

}  // namespace Detector
