#pragma once

namespace Circuit {

class BeamSplitter_Rx;
class BeamSplitter_Ry;
class BeamSplitter_H;
class PhaseShifter;
class CompositeCircuit;
class Unitary;
class Permutation;
class Barrier;

/// Double dispatch over the concrete component kinds; each component's
/// `accept` calls the overload of its own class (a composite does not descend).
class ICircuitVisitor {
public:
  virtual ~ICircuitVisitor() = default;
  virtual void process(BeamSplitter_Rx const& component) = 0;
  virtual void process(BeamSplitter_Ry const& component) = 0;
  virtual void process(BeamSplitter_H const& component) = 0;
  virtual void process(PhaseShifter const& component) = 0;
  virtual void process(CompositeCircuit const& component) = 0;
  virtual void process(Unitary const& component) = 0;
  virtual void process(Permutation const& component) = 0;
  virtual void process(Barrier const& component) = 0;
};

}  // namespace Circuit
