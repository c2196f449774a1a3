/*
 * Keeps an ordered list of (starting mode, component) pairs and composes their unitaries into one
 * m x m matrix. add() checks bounds, rejects any composite that would contain this circuit, then
 * merges the child's variables so they can be set from here. Flattening places leaf components at
 * offset positions instead of nesting the sub-circuit. The copy constructor and clone() deep-copy
 * every child through clone(), while plain add() shares the component it is given.
 */
#include "circuit/composite_circuit.hpp"

#include <complex>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace Circuit {

CompositeCircuit::CompositeCircuit(unsigned int m, std::string name)
    : ACircuit(m), name_(std::move(name)) {}

CompositeCircuit::CompositeCircuit(CompositeCircuit const& other)
    : ACircuit(other.m), name_(other.name_) {
  // Cloning each child gives the copy new parameters, and add() builds its fresh variable manager
  // from them.
  for (auto const& [startingMode, component] : other.components_)
    add(startingMode, component->clone());
}

CompositeCircuit::CompositeCircuit(std::shared_ptr<CompositeCircuit> const& source, bool flatten)
    : ACircuit(source->m) {
  if (flatten) {
    // Recurses into nested composites and clones only leaves, offsets starting at mode 0.
    addFlattenComponents(0, source);
  } else {
    for (auto const& [startingMode, component] : source->components_)
      add(startingMode, component->clone());
  }
}

bool CompositeCircuit::holds(CompositeCircuit const* target) const {
  // Iterative walk with a visited set: shared sub-circuits are looked at once.
  std::vector<CompositeCircuit const*> pending{this};
  std::unordered_set<CompositeCircuit const*> visited{this};
  while (!pending.empty()) {
    CompositeCircuit const* circuit = pending.back();
    pending.pop_back();
    if (circuit == target) return true;
    for (auto const& element : circuit->components_) {
      auto const* nested = dynamic_cast<CompositeCircuit const*>(element.component.get());
      // insert().second is false for a composite already seen, so shared or repeated sub-circuits
      // are walked once.
      if (nested && visited.insert(nested).second) pending.push_back(nested);
    }
  }
  return false;
}

CompositeCircuit& CompositeCircuit::add(unsigned int startingMode,
                                        std::shared_ptr<ACircuit> component) {
  if (!component) throw std::invalid_argument("Cannot add a null component");
  unsigned int const k = component->m;
  // Widened to 64 bits so a starting mode near the unsigned limit cannot wrap and pass; a 4-mode
  // component on mode 3 with m = 6 gives 7 > 6 and throws.
  if (std::uint64_t{startingMode} + k > m)
    throw std::out_of_range(
        fmt::format("Cannot add a {}-mode component on mode {}", k, startingMode));
  // A composite holding this one, at any depth, would make unitary() and describe() recurse
  // without end.
  if (auto const* nested = dynamic_cast<CompositeCircuit const*>(component.get());
      nested && nested->holds(this))
    throw std::invalid_argument("A composite circuit cannot contain itself");
  mergeVariables(component);
  components_.push_back({startingMode, std::move(component)});
  return *this;
}

CompositeCircuit& CompositeCircuit::add(PositionedComponent const& positioned) {
  return add(positioned.startingMode, positioned.component);
}

CompositeCircuit& CompositeCircuit::add(unsigned int startingMode,
                                        std::shared_ptr<CompositeCircuit> const& sub,
                                        bool flatten) {
  if (!flatten) return add(startingMode, std::static_pointer_cast<ACircuit>(sub));
  // Counted, so that flattening a circuit into itself stops at its own elements.
  std::size_t remaining = sub->components_.size();
  for (auto it = sub->components_.begin(); remaining > 0; ++it, --remaining) {
    std::uint64_t const position = std::uint64_t{startingMode} + it->startingMode;
    // Only the start is checked against m here; the inner add() also checks the component's full
    // width.
    if (position > m)
      throw std::out_of_range(fmt::format("Cannot add a {}-mode component on mode {}",
                                          it->component->m, position));
    // These components are shared with the sub-circuit, whereas addFlattenComponents clones them.
    add(static_cast<unsigned int>(position), it->component);
  }
  return *this;
}

void CompositeCircuit::addFlattenComponents(unsigned int startingMode,
                                            std::shared_ptr<CompositeCircuit> const& sub) {
  for (auto const& [position, component] : sub->components_) {
    std::uint64_t const absolute = std::uint64_t{startingMode} + position;
    if (absolute > m)
      throw std::out_of_range(fmt::format("Cannot add a {}-mode component on mode {}",
                                          component->m, absolute));
    // Nested composites are unrolled at their absolute offset, so only non-composite components
    // end up in this list.
    if (auto nested = std::dynamic_pointer_cast<CompositeCircuit>(component))
      addFlattenComponents(static_cast<unsigned int>(absolute), nested);
    else
      add(static_cast<unsigned int>(absolute), component->clone());
  }
}

std::shared_ptr<ACircuit> CompositeCircuit::clone() const {
  return std::make_shared<CompositeCircuit>(*this);
}

ComplexMatrix CompositeCircuit::unitary() const {
  using cd = std::complex<double>;
  auto const size = static_cast<Eigen::Index>(m);
  // Components apply in list order, each later one multiplying from the left, so u = V_last ...
  // V_first with each V acting on its own rows.
  ComplexMatrix u = ComplexMatrix::Identity(size, size);
  std::vector<cd> scratch;
  for (auto const& [startingMode, component] : components_) {
    ComplexMatrix const v = component->unitary();
    auto const k = static_cast<Eigen::Index>(component->m);
    if (v.rows() != k || v.cols() != k)
      throw std::runtime_error(fmt::format(
          "Cannot embed a {}x{} matrix as a {}-mode component", v.rows(), v.cols(), k));
    // A 0-mode component changes nothing.
    if (k == 0) continue;
    // Only the k rows the component acts on change: rows <- V . rows.
    auto rows = u.middleRows(startingMode, k);
    if (k == 1) {
      // With one mode, the row is just scaled by the single entry.
      rows *= v(0, 0);
      continue;
    }
    // The product needs its own storage: each output row reads every input row, so writing into
    // rows in place would corrupt later results; the scratch vector is reused across components.
    scratch.resize(static_cast<std::size_t>(k * size));
    Eigen::Map<ComplexMatrix> product(scratch.data(), k, size);
    if (k <= 8) {
      // Row-by-row combinations stay vectorised and skip the general product's setup.
      for (Eigen::Index i = 0; i < k; ++i) {
        product.row(i) = v(i, 0) * rows.row(0);
        for (Eigen::Index l = 1; l < k; ++l) product.row(i) += v(i, l) * rows.row(l);
      }
    } else {
      // noalias is sound because product lives in scratch, apart from u.
      product.noalias() = v * rows;
    }
    // Copies the k new rows back into u.
    rows = product;
  }
  return u;
}

std::string CompositeCircuit::describe() const {
  std::ostringstream out;
  out << "[ modes: " << m;
  if (!name_.empty()) out << ", name: " << name_;
  out << "\n";
  for (auto const& [startingMode, component] : components_)
    out << component->describe() << ", h pos: " << startingMode << "\n";
  out << "]";
  return out.str();
}

}  // namespace Circuit
