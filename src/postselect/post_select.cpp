/*
 * Wraps a parsed predicate tree with an empty flag and a cached largest mode. The constructor
 * parses and then verifies the tree. Each change to the tree (merge, shiftModes, applyPermutation)
 * ends by recomputing largest_mode_, and each evaluation first checks the state's length against
 * it. An empty condition accepts every state, its filters return their input unchanged, and its
 * edits do nothing. The FockState overloads write the state into a per-thread buffer and then call
 * the vector overloads.
 */
#include "postselect/post_select.hpp"

#include "postselect/errors.hpp"
#include "postselect/grammar.hpp"
#include "runtime/thread_owned.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

namespace errors = post_selection::errors;

PostSelect::PostSelect(const std::string& expression) {
  // all_of is true on an empty string, so "" and "   " both keep the default empty condition; only
  // the space character counts here, so a tab reaches the parser.
  if (std::all_of(expression.begin(), expression.end(), [](char c) { return c == ' '; })) return;
  empty_ = false;
  switch (post_selection::parse(expression, root_)) {
    case post_selection::ParseOutcome::parsed: break;
    // The throw helpers never return, so neither of these cases falls through to the next.
    case post_selection::ParseOutcome::malformed: errors::throw_parse_error(expression);
    case post_selection::ParseOutcome::too_deep: errors::throw_too_deep(expression, post_selection::max_nesting_depth);
  }
  // parse builds the tree without checking it; verification runs here, before largest_mode_ is
  // computed from the modes.
  root_.verify();
  updateLargestMode();
}

void PostSelect::updateLargestMode() {
  const auto modes = getModes();
  // The set is sorted, so rbegin is the largest mode; -1 means there are no modes, and
  // checkModeCount then skips its check.
  largest_mode_ = modes.empty() ? -1 : *modes.rbegin();
}

void PostSelect::checkModeCount(std::size_t mode_count) const {
  // Example: a largest mode of 3 against a 3-mode state gives 3 >= 3 and throws, while a 4-mode
  // state passes.
  if (largest_mode_ >= 0 && static_cast<std::size_t>(largest_mode_) >= mode_count)
    errors::throw_mode_out_of_range(largest_mode_, mode_count);
}

bool PostSelect::operator()(const std::vector<int>& counts) const {
  if (empty_) return true;
  checkModeCount(counts.size());
  return root_.evaluate(counts);
}

bool PostSelect::operator()(const std::vector<int>& counts, int total_photon_count) const {
  if (empty_) return true;
  checkModeCount(counts.size());
  // The photons still to come; for example, a total of 4 with counts {1, 0, 1} leaves 2.
  const int remaining = total_photon_count - std::accumulate(counts.begin(), counts.end(), 0);
  const auto [rejected, needed] = root_.filterState(counts, remaining);
  // When the tree still needs photons, the state can pass only if enough remain (needed 3 with
  // remaining 2 gives false); otherwise it passes unless it is already rejected.
  return needed > 0 ? remaining >= needed : !rejected;
}

bool PostSelect::operator()(const FockState& state) const {
  if (empty_) return true;
  // One buffer per thread: evaluation runs on every output state and must not allocate.
  std::vector<int>& counts = ThreadOwned<std::vector<int>, PostSelect>::get();
  state.to_vect(counts);
  return (*this)(counts);
}

bool PostSelect::operator()(const FockState& state, int total_photon_count) const {
  if (empty_) return true;
  std::vector<int>& counts = ThreadOwned<std::vector<int>, PostSelect>::get();
  state.to_vect(counts);
  return (*this)(counts, total_photon_count);
}

std::string PostSelect::toString() const { return empty_ ? std::string() : root_.toString(); }

std::vector<FockState> PostSelect::filter(const std::vector<FockState>& states) const {
  if (empty_) return states;
  std::vector<FockState> kept;
  // Each state goes through the single-state check, so a state shorter than the largest mode
  // throws instead of being dropped.
  for (const auto& s : states)
    if ((*this)(s)) kept.push_back(s);
  return kept;
}

std::unordered_map<FockState, unsigned long> PostSelect::filter(
    const std::unordered_map<FockState, unsigned long>& counts) const {
  if (empty_) return counts;
  std::unordered_map<FockState, unsigned long> kept;
  for (const auto& [state, count] : counts)
    if ((*this)(state)) kept.emplace(state, count);
  return kept;
}

void PostSelect::merge(const PostSelect& other) {
  if (other.empty_) return;
  if (empty_) {
    root_ = other.root_;
    empty_ = false;
  } else {
    // Merged on a copy: a result too deep for its text form to read back is refused unchanged.
    post_selection::ast::Predicate merged = root_;
    merged.merge(other.root_);
    // The depth counted is that of the text form, which adds parentheses around lists.
    if (post_selection::nesting_depth(merged) > post_selection::max_nesting_depth)
      errors::throw_merge_too_deep(post_selection::max_nesting_depth);
    root_ = std::move(merged);
  }
  updateLargestMode();
}

std::set<int> PostSelect::getModes() const {
  std::set<int> modes;
  if (!empty_) root_.getModes(modes);
  return modes;
}

void PostSelect::shiftModes(int offset) {
  if (empty_ || offset == 0) return;
  const auto modes = getModes();
  if (modes.empty()) return;
  const int smallest = *modes.begin();
  // The sums are done in long long so that the checks cannot themselves overflow; for example,
  // smallest 2 with offset -3 gives -1 and is refused.
  if (static_cast<long long>(smallest) + offset < 0) errors::throw_negative_shift(smallest, offset);
  const int largest = *modes.rbegin();
  if (static_cast<long long>(largest) + offset > std::numeric_limits<int>::max())
    errors::throw_shift_overflow(largest, offset);
  // Both checks come before this call, so a refused shift leaves the tree unchanged.
  root_.shiftModes(offset);
  updateLargestMode();
}

void PostSelect::applyPermutation(const std::vector<int>& perm, int first_mode) {
  if (empty_) return;
  if (first_mode < 0) errors::throw_negative_first_mode(first_mode);
  // An empty list is refused too: it names no permutation at all.
  const std::set<int> entries(perm.begin(), perm.end());
  const int n = static_cast<int>(perm.size());
  // Duplicates shrink the set below the list's size; for example, {0, 2} is refused because 2 >=
  // 2, while {1, 0} is accepted.
  if (perm.empty() || entries.size() != perm.size() || *entries.begin() < 0 || *entries.rbegin() >= n)
    errors::throw_not_a_permutation(perm);
  // A window that reaches past the largest int could move a mode out of the 32-bit range.
  for (const int m : getModes()) {
    const long long offset = static_cast<long long>(m) - first_mode;
    // Modes outside the window stay put; for example, with first_mode 2 and perm {1, 0}, mode 2
    // becomes 3 and mode 3 becomes 2.
    if (offset < 0 || offset >= n) continue;
    const long long target = static_cast<long long>(first_mode) + perm[static_cast<std::size_t>(offset)];
    if (target > std::numeric_limits<int>::max()) errors::throw_permutation_overflow(m, target);
  }
  root_.applyPermutation(perm, first_mode);
  updateLargestMode();
}

bool PostSelect::isIndependentWith(const PostSelect& other) const {
  if (empty_ || other.empty_) return true;
  const auto mine = getModes();
  const auto theirs = other.getModes();
  return std::none_of(mine.begin(), mine.end(), [&](int m) { return theirs.count(m) != 0; });
}

bool PostSelect::isAllSubsetOrIndependent(const std::vector<int>& modes) const {
  return empty_ || root_.canComposeWith(modes);
}

void PostSelect::clear() {
  // Resetting to a default Predicate makes a cleared condition compare equal to a
  // default-constructed one.
  root_ = post_selection::ast::Predicate();
  empty_ = true;
  largest_mode_ = -1;
}

bool PostSelect::operator==(const PostSelect& other) const {
  return empty_ == other.empty_ && root_ == other.root_;
}
