#pragma once

#include <list>
#include <string>
#include <vector>

class FockState;

/// Filter of Fock states: a list of alternative conditions, one character per mode.
/// Character code 48 + k (k = 0..31, '0' to 'O') demands exactly k photons on its mode, or at
/// least k on an unbounded mode; any other character (' ', '*', ...) sets no condition.
class FsMask {
 public:
  /// Takes the conditions over; each must hold `m` characters, and the list may not be empty.
  FsMask(int m, int n, std::list<std::string> conditions);
  /// The same, with the modes whose demand is a minimum.
  FsMask(int m, int n, std::list<std::string> conditions, const std::vector<int>& unbounded_modes);
  /// A single condition of `m` characters.
  FsMask(int m, int n, const std::string& condition);
  /// A single condition, with the modes whose demand is a minimum.
  FsMask(int m, int n, const std::string& condition, const std::vector<int>& unbounded_modes);

  /// Resets the unbounded flags to `m` clear bits, then sets those of the listed modes in 0..m-1.
  void parse_limits(const std::vector<int>& unbounded_modes);

  /// Incomplete-state test when `allow_missing`, else exact test, on the state's per-mode counts.
  bool match(const FockState& state, bool allow_missing) const;
  /// True when some condition's demands hold exactly (at least, on unbounded modes).
  bool inner_match_exact(const std::vector<int>& counts) const;
  /// True when some condition can still hold once `n` - `photons` more photons arrive.
  bool inner_match_incomplete_state(const std::vector<int>& counts, int photons) const;

  /// Same mode and photon counts, conditions (in order) and unbounded flags.
  bool operator==(const FsMask& other) const = default;

  int m;                                 ///< number of modes, the length of every condition
  int n;                                 ///< expected photon count, read by the incomplete test only
  std::list<std::string> conditions;     ///< the alternatives, in insertion order
  std::vector<bool> unbounded_modes;     ///< `m` flags, or empty when none were given

 private:
  void check_conditions() const;
  bool match_counts(const int* counts, int photons, bool allow_missing) const;
  bool _inner_match_exact(const int* counts) const;
  bool _inner_match_no_limit(const int* counts) const;
  bool _inner_match_incomplete_state(const int* counts, int photons) const;
  bool _inner_match_incomplete_state_no_limit(const int* counts, int photons) const;
};
