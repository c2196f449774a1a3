#pragma once

#include "backend/slap/configurator_map.hpp"
#include "circuit/matrix.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace Backend {

/// A fixed component: its square unitary and the first mode it acts on.
using FixedComponent = std::pair<ComplexMatrix, int>;
/// One entry of the feed-forward list: a configurator or a fixed component.
using FeedForwardEntry = std::variant<ConfiguratorMap, FixedComponent>;
/// The feed-forward list, applied in order after the main unitary.
using FeedForwardList = std::vector<FeedForwardEntry>;

/// Checks that an entry means something on a circuit of `m` modes: square matrices inside the circuit,
/// measured modes inside it and configured modes after them (std::runtime_error otherwise). Unitarity is
/// the caller's concern.
void check_feed_forward_entry(const FeedForwardEntry& entry, int m);

/// The matrix whose rows a SLAP walk reads: chain[N] = E_{N-1} ... E_0 P, P the photon-column matrix and E_i
/// the m x m identity with stage i's unitary on its modes. A configurator's stage is re-selected when the walk
/// places the first photon beyond its measured range, so that its pattern is final for the whole subtree.
/// Refers to the configurators of the list it was built from, which must outlive it.
class UnitaryProvider {
 public:
  /// Every configurator starts on its default unitary.
  UnitaryProvider(ComplexMatrix photon_columns, const FeedForwardList& list);
  UnitaryProvider(const UnitaryProvider&) = delete;
  UnitaryProvider& operator=(const UnitaryProvider&) = delete;

  /// Rebuilds chain[start+1] .. chain[N].
  void compute_unitaries(int start);
  /// At a walk node (per-mode `counts`, the photon just placed in `mode`): re-selects the configurators whose
  /// measured range this photon is the first to pass, and rebuilds the chain from the first changed stage.
  void update_unitary(const std::vector<int>& counts, int mode);
  /// The current matrix: m rows, one column per input photon.
  const ComplexMatrix& unitary() const noexcept { return chain_.back(); }

 private:
  struct Configurator {
    const ConfiguratorMap* map;
    int position;                                ///< index of its stage
    std::vector<int> pattern;                    ///< the pattern read last
    std::optional<std::vector<int>> selection;  ///< the pattern whose unitary is in place; none: the default
  };

  std::vector<Configurator> configurators_;
  std::vector<FixedComponent> stages_;
  std::vector<ComplexMatrix> chain_;
};

}  // namespace Backend
