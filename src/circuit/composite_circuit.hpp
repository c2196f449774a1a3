#pragma once

#include <list>
#include <memory>
#include <string>

#include "circuit/component.hpp"

namespace Circuit {

/// A component placed at its first mode in a composite circuit.
struct PositionedComponent {
  unsigned int startingMode;
  std::shared_ptr<ACircuit> component;
};

/// A circuit of m modes holding positioned components, shared, in order.
/// Its unitary is E_n ... E_2 E_1, E_j being element j's matrix embedded at its
/// modes: the first element acts first. It never contains itself.
class CompositeCircuit : public ACircuit {
public:
  /// An empty circuit.
  CompositeCircuit(unsigned int m, std::string name);
  /// The same; keeps `CompositeCircuit(0, "")` from reading 0 as a null pointer.
  CompositeCircuit(unsigned int m, char const* name) : CompositeCircuit(m, std::string(name)) {}
  /// Deep copy (every component cloned), name kept.
  CompositeCircuit(CompositeCircuit const& other);
  /// Unnamed deep copy; with `flatten`, clones of all leaves at absolute modes.
  CompositeCircuit(std::shared_ptr<CompositeCircuit> const& source, bool flatten);

  /// Places `component` (shared) at `startingMode` and merges its variables.
  /// std::out_of_range when it does not fit; std::invalid_argument when it is
  /// or contains this circuit.
  CompositeCircuit& add(unsigned int startingMode, std::shared_ptr<ACircuit> component);
  /// The same with the pair's fields.
  CompositeCircuit& add(PositionedComponent const& positioned);
  /// Places the sub-circuit whole, or with `flatten` its direct elements one by one.
  CompositeCircuit& add(unsigned int startingMode, std::shared_ptr<CompositeCircuit> const& sub,
                        bool flatten);
  /// Adds clones of every leaf of `sub`, depth first, at accumulated modes.
  void addFlattenComponents(unsigned int startingMode, std::shared_ptr<CompositeCircuit> const& sub);

  /// The name (may be empty).
  std::string const& name() const { return name_; }
  /// Number of direct elements.
  std::size_t componentCount() const { return components_.size(); }
  /// The direct elements in insertion order.
  std::list<PositionedComponent> const& components() const { return components_; }

  std::shared_ptr<ACircuit> clone() const override;
  /// The m x m product; std::runtime_error when a component's matrix is not k x k.
  ComplexMatrix unitary() const override;
  /// "[ modes: m[, name: n]\n" then "<component>, h pos: p\n" per element, then "]".
  std::string describe() const override;
  void accept(ICircuitVisitor& visitor) const override { visitor.process(*this); }

private:
  /// Whether `target` is this circuit or nested anywhere inside it.
  bool holds(CompositeCircuit const* target) const;

  std::string name_;
  std::list<PositionedComponent> components_;
};

}  // namespace Circuit
