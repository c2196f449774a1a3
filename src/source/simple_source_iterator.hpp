#pragma once

#include "states/fock_state.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

/// Lazy walk over the input events of one expected input of a photon source. Each source position
/// gets a photon quality; a table lists how many positions have each quality per event, with the
/// probability of one assignment, and the walk visits every distinct assignment of each event as
/// a list of mutually distinguishable groups (groups of one photon first, the main group last).
/// Made by Source::create_simple_iterator; self-contained (no reference to the source).
class SimpleSourceIterator {
 public:
  /// Numbers of positions with the qualities 0, 1, 2 and 3 (the rest have quality 4);
  /// compared lexicographically.
  using QualityCounts = std::array<std::int32_t, 4>;

  /// The event table of N expected photons, filtered by a minimum photon count.
  struct ProbTable {
    std::vector<QualityCounts> events;
    std::vector<double> probabilities;  ///< probability of one assignment of each event
    double max_p = 0;
    double physical_perf = 0;
    int min_photons_filter = 0;
  };

  /// End of a walk.
  struct Sentinel {};

  /// Position in a walk; refers to its owner, which must outlive it and stay in place.
  class Iterator {
   public:
    /// What one position delivers, and where its photons go (main group or alone):
    /// 0 one photon, main; 1 one photon, alone; 2 two photons, the signal one in the main group;
    /// 3 two photons, the signal one alone; 4 nothing.
    enum class PhotonQuality : std::uint32_t { main = 0, alone = 1, pair_main = 2, pair_alone = 3, nothing = 4 };
    /// The groups of the current assignment and its probability.
    using value_type = std::pair<std::vector<FockState>, double>;

    /// First assignment of the first event at or above the owner's prob_threshold.
    explicit Iterator(const SimpleSourceIterator& owner);

    /// True once every event was visited.
    bool is_end() const noexcept { return event_ >= owner_->events_.size(); }
    bool operator==(const Sentinel&) const noexcept { return is_end(); }
    /// Same event and same assignment (owners not compared).
    bool operator==(const Iterator& other) const noexcept {
      return event_ == other.event_ && qualities_ == other.qualities_;
    }

    const value_type& operator*() const noexcept { return current_; }
    const value_type* operator->() const noexcept { return &current_; }

    /// Next assignment, then the next event at or above the threshold read now.
    Iterator& operator++();
    /// `k` steps, translated once at the end; += 0 translates the current assignment again.
    Iterator& operator+=(std::size_t k);
    /// Copy of the iterator before the step.
    Iterator operator++(int);

   private:
    // Moves to the next event whose probability reaches the threshold, at its first assignment.
    void next_event();
    // Next distinct assignment of the current event in lexicographic order, else next_event().
    void increment();
    // Rebuilds the groups of the current assignment; `NoiseDistinguishable` places extra photons alone.
    template <bool NoiseDistinguishable>
    void translate();
    void translate_current();

    const SimpleSourceIterator* owner_;
    std::uint64_t event_;
    std::uint32_t main_photons_ = 0;
    std::vector<PhotonQuality> qualities_;
    value_type current_;
  };

  /// Takes the table over; the flags describe the source.
  SimpleSourceIterator(ProbTable&& table, const FockState& expected_input, bool noise_distinguishable,
                       bool has_distinguishable);

  /// Walk from the first event at or above prob_threshold.
  Iterator begin() const { return Iterator(*this); }
  Sentinel end() const noexcept { return {}; }

  /// Largest probability of one assignment over the table (0 when it is empty).
  double max_p() const noexcept { return max_p_; }
  /// Probability that at least min_photons_filter photons are delivered.
  double physical_perf() const noexcept { return physical_perf_; }
  /// Minimum photon count of the table.
  int min_photons_filter() const noexcept { return min_photons_filter_; }
  /// The expected input (m modes, N photons).
  const FockState& expected_input() const noexcept { return expected_input_; }
  /// The table's events and their per-assignment probabilities.
  const std::vector<QualityCounts>& events() const noexcept { return events_; }
  const std::vector<double>& probabilities() const noexcept { return probabilities_; }

  /// Events whose per-assignment probability is below this are skipped; read at every event.
  double prob_threshold = 0;

 private:
  std::vector<QualityCounts> events_;
  std::vector<double> probabilities_;
  double max_p_ = 0;
  double physical_perf_ = 0;
  int min_photons_filter_ = 0;
  FockState expected_input_;
  bool noise_distinguishable_ = false;
  bool has_distinguishable_ = false;
};

/// The event table of Source::_compute_iterator_prob_table.
using IteratorProbTable = SimpleSourceIterator::ProbTable;
