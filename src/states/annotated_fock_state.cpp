/*
 * Implements a Fock state whose photons carry annotations, kept as a FockState plus a table from
 * mode index to runs of (photon count, annotation). The table is created only when first written:
 * a null table means no annotated mode, so copies go through copy_table and writes go through
 * table(). Constructors fill the table from texts, parsed states or noise tags. Mode operations
 * (product, power, merge, slice, set_slice, remove_modes) hand the photons to FockState and then
 * move each table key to its new mode index. Hash and equality ignore the order of runs within a
 * mode.
 */
#include "states/annotated_fock_state.hpp"

#include "runtime/hash.hpp"
#include "states/basic_state_parser.hpp"
#include "states/noisy_fock_state.hpp"

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <string_view>

namespace {

using Run = AnnotatedFockState::Run;
using table_t = AnnotatedFockState::table_t;

// Deep copy, so two states never share one table; a null table stays null.
std::unique_ptr<table_t> copy_table(const std::unique_ptr<table_t>& table) {
  return table ? std::make_unique<table_t>(*table) : nullptr;
}

// Returns the combined seed, so hashes can be built by nesting calls.
std::uint64_t combine(std::uint64_t seed, std::uint64_t value) noexcept {
  hash_combine(seed, value);
  return seed;
}

// Annotation of a converted noise tag: "_" holding the tag as a real number.
Annotation tag_annotation(unsigned char tag) {
  Annotation a;
  a.emplace("_", std::complex<float>(static_cast<float>(tag), 0.f));
  return a;
}

}  // namespace

// The counts are set first, so that set_mode_annotations can check each mode's photon count.
AnnotatedFockState::AnnotatedFockState(const std::vector<int>& counts,
                                       const std::map<int, std::vector<std::string>>& annotations)
    : state_(counts) {
  _set_annotations(annotations);
}

AnnotatedFockState::AnnotatedFockState(const ParsedBasicState& parsed) : state_(parsed.get_fs_vect()) {
  // With no photons the check is skipped, so a vacuum is accepted whatever kind of text it was
  // parsed from.
  if (n() > 0 && (parsed.is_noisy() || !parsed.is_annotated()))
    throw std::runtime_error("Cannot initialise annotated FockState from simple or noisy Fock state.");
  for (const auto& [mode, annotations] : parsed.get_annotated_modes()) set_mode_annotations(mode, annotations);
}

AnnotatedFockState::AnnotatedFockState(const char* text) : AnnotatedFockState(ParsedBasicState(text)) {}

// Photons of one mode are read as consecutive code entries. The outer loop handles one mode per
// pass, and the inner loops split that mode into runs of equal tags. Example: code 0,0,0,1 with
// tags 0,0,2,1 gives mode 0 the runs (2,"_:0") and (1,"_:2"), and mode 1 the run (1,"_:1"). A
// vacuum returns early and creates no table.
AnnotatedFockState::AnnotatedFockState(const NoisyFockState& noisy) : state_(noisy.state()) {
  const int n = noisy.n();
  if (n == 0) return;
  const unsigned char* code = state_.code().data();
  const unsigned char* tags = noisy.tags();
  table_t& runs_of = table();
  // Tags are ascending within each mode, so equal tags are adjacent.
  for (int p = 0; p < n;) {
    const unsigned char mode = code[p];
    std::vector<Run>& runs = runs_of[mode];
    while (p < n && code[p] == mode) {
      int q = p + 1;
      while (q < n && code[q] == mode && tags[q] == tags[p]) ++q;
      runs.emplace_back(q - p, tag_annotation(tags[p]));
      p = q;
    }
  }
}

AnnotatedFockState::AnnotatedFockState(const AnnotatedFockState& other)
    : state_(other.state_), table_(copy_table(other.table_)) {}

AnnotatedFockState& AnnotatedFockState::operator=(const AnnotatedFockState& other) {
  if (this != &other) {
    // The table is copied before state_ is assigned, so a failed allocation leaves this object
    // unchanged.
    std::unique_ptr<table_t> table = copy_table(other.table_);
    state_ = other.state_;
    table_ = std::move(table);
  }
  return *this;
}

AnnotatedFockState::table_t& AnnotatedFockState::table() {
  if (!table_) table_ = std::make_unique<table_t>();
  return *table_;
}

const std::vector<Run>* AnnotatedFockState::mode_runs(int mode) const {
  // Negative modes are refused before the cast, which would turn them into huge keys.
  if (!table_ || mode < 0) return nullptr;
  const auto it = table_->find(static_cast<std::uint64_t>(mode));
  return it == table_->end() ? nullptr : &it->second;
}

std::vector<Annotation> AnnotatedFockState::get_mode_annotations(int mode) const {
  std::vector<Annotation> annotations;
  if (const auto* runs = mode_runs(mode))
    for (const auto& [count, annotation] : *runs) annotations.insert(annotations.end(), count, annotation);
  // The runs are expanded in order, then the list is padded with empty annotations up to the
  // mode's count. Example: runs (2,A) and a count of 3 give A,A,{}.
  annotations.resize(static_cast<std::size_t>(state_[mode]));
  return annotations;
}

Annotation AnnotatedFockState::get_photon_annotation(int photon) const {
  const int mode = state_.photon2mode(photon);
  if (mode < 0 || mode >= m()) throw std::out_of_range("mode index out of range");
  const auto* runs = mode_runs(mode);
  if (!runs) return {};
  // The photon's index within its mode, used to walk the runs. Example: runs (2,A),(1,B) and
  // position 2 give B; a position past every run gives the empty annotation.
  int position = photon - state_.mode2photon(mode);
  for (const auto& [count, annotation] : *runs) {
    if (position < count) return annotation;
    position -= count;
  }
  return {};
}

bool AnnotatedFockState::has_polarization() const {
  if (!table_) return false;
  for (const auto& [mode, runs] : *table_)
    for (const auto& run : runs)
      if (run.second.find("P") != run.second.end()) return true;
  return false;
}

std::uint64_t AnnotatedFockState::hash() const noexcept {
  const std::uint64_t seed = combine(0, state_.hash());
  std::uint64_t total = 0;
  if (table_) {
    for (const auto& [mode, runs] : *table_) {
      // A sum is blind to order, as equality is to the order of runs and entries.
      std::uint64_t list = 0;
      for (const auto& [count, annotation] : runs)
        list += combine(combine(0, static_cast<std::uint64_t>(static_cast<std::int64_t>(count))), annotation.hash());
      // The mode key is bound to its run sum and hashed again, so each entry adds an independent
      // term and the map's iteration order does not change the total.
      total += combine(0, combine(combine(0, mode), list));
    }
  }
  return combine(seed, total);
}

bool AnnotatedFockState::operator==(const AnnotatedFockState& other) const {
  if (!(state_ == other.state_)) return false;
  // Entries are counted, including modes with no runs, so an empty entry and a missing one make
  // two states unequal.
  const std::size_t entries = table_ ? table_->size() : 0;
  if (entries != (other.table_ ? other.table_->size() : 0)) return false;
  if (entries == 0) return true;
  std::vector<bool> matched;
  for (const auto& [mode, runs] : *table_) {
    const auto it = other.table_->find(mode);
    if (it == other.table_->end() || it->second.size() != runs.size()) return false;
    // Runs match one to one, by count and text.
    matched.assign(runs.size(), false);
    for (const auto& [count, annotation] : runs) {
      const std::string text = annotation.to_str();
      bool found = false;
      for (std::size_t j = 0; j < runs.size() && !found; ++j) {
        const Run& candidate = it->second[j];
        if (!matched[j] && candidate.first == count && candidate.second.to_str() == text) matched[j] = found = true;
      }
      if (!found) return false;
    }
  }
  return true;
}

std::string AnnotatedFockState::to_str(bool show_annotations) const {
  return show_annotations ? fmt::format("{}", *this) : fmt::format("{:h}", *this);
}

std::ostream& operator<<(std::ostream& os, const AnnotatedFockState& state) { return os << state.to_str(true); }

void AnnotatedFockState::set_mode_annotations(int mode, const std::vector<Annotation>& annotations) {
  if (mode < 0 || mode >= m()) throw std::invalid_argument("invalid mode index");
  std::vector<Run>& runs = table()[static_cast<std::uint64_t>(mode)];
  // The runs are cleared before the count check, so a rejected list still leaves the mode with an
  // empty entry.
  runs.clear();
  if (state_[mode] < static_cast<int>(annotations.size())) throw std::invalid_argument("invalid mode annotations");
  // std::string orders its bytes as unsigned, like the texts are to be ordered.
  std::map<std::string, Run> groups;
  // try_emplace starts each new text at count 0 and keeps the first annotation seen with that
  // text; equal texts after it only add to the count. Example: A,B,A gives the runs (2,A),(1,B). A
  // list shorter than the mode's count leaves the remaining photons unannotated.
  for (const Annotation& annotation : annotations) ++groups.try_emplace(annotation.to_str(), 0, annotation).first->second.first;
  runs.reserve(groups.size());
  for (auto& [text, run] : groups) runs.push_back(std::move(run));
}

void AnnotatedFockState::_set_annotations(const std::map<int, std::vector<std::string>>& annotations) {
  std::vector<Annotation> parsed;
  for (const auto& [mode, texts] : annotations) {
    parsed.clear();
    parsed.reserve(texts.size());
    // Each text ends at its first zero byte.
    for (const std::string& text : texts) parsed.emplace_back(std::string_view(text.c_str()));
    set_mode_annotations(mode, parsed);
  }
}

void AnnotatedFockState::inject_annotation(const Annotation& annotation) {
  // Each mode with photons gets one run covering all of them; empty modes get no entry.
  if (table_) table_->clear();
  const unsigned char* code = state_.code().data();
  const int n = state_.n();
  for (int p = 0; p < n;) {
    int q = p + 1;
    while (q < n && code[q] == code[p]) ++q;
    table()[code[p]] = {Run(q - p, annotation)};
    p = q;
  }
}

AnnotatedFockState& AnnotatedFockState::operator*=(const AnnotatedFockState& other) {
  // This state's mode count, taken before the product; `other`'s keys move up by it. Example: with
  // m() = 2, `other`'s mode 0 becomes mode 2.
  const std::uint64_t shift = static_cast<std::uint64_t>(m());
  // A product with itself must read the runs before they change.
  std::unique_ptr<table_t> own_copy = &other == this ? copy_table(table_) : nullptr;
  const table_t* other_table = &other == this ? own_copy.get() : other.table_.get();
  state_ *= other.state_;
  if (other_table)
    for (const auto& [mode, runs] : *other_table) table()[mode + shift] = runs;
  return *this;
}

AnnotatedFockState AnnotatedFockState::pow(unsigned k) const {
  // k == 0 gives the state with 0 modes.
  if (k == 0) return {};
  FockState power = state_.pow(k);
  std::unique_ptr<table_t> table;
  if (table_) {
    table = std::make_unique<table_t>();
    const std::uint64_t m = static_cast<std::uint64_t>(this->m());
    for (const auto& [mode, runs] : *table_)
      for (unsigned i = 0; i < k; ++i) (*table)[mode + i * m] = runs;
  }
  return AnnotatedFockState(std::move(power), std::move(table));
}

AnnotatedFockState AnnotatedFockState::merge(const AnnotatedFockState& other) const {
  FockState merged = state_.merge(other.state_);
  std::unique_ptr<table_t> table = copy_table(table_);
  if (other.table_ && !other.table_->empty()) {
    if (!table) table = std::make_unique<table_t>();
    for (const auto& [mode, other_runs] : *other.table_) {
      // A mode annotated only in `other` takes its runs whole. Otherwise each run of `other`
      // either adds its photons to an equal run, or is inserted before the first run whose text
      // sorts after its own, which keeps the runs in text order.
      const auto [it, inserted] = table->try_emplace(mode, other_runs);
      if (inserted) continue;
      std::vector<Run>& runs = it->second;
      for (const Run& run : other_runs) {
        // Only the first equal run takes the photons: runs printed apart (0 and -0) may compare equal.
        const auto same = std::find_if(runs.begin(), runs.end(), [&](const Run& r) { return r.second == run.second; });
        if (same != runs.end()) {
          same->first += run.first;
          continue;
        }
        const std::string text = run.second.to_str();
        const auto after = std::find_if(runs.begin(), runs.end(), [&](const Run& r) { return r.second.to_str() > text; });
        runs.insert(after, run);
      }
    }
  }
  return AnnotatedFockState(std::move(merged), std::move(table));
}

AnnotatedFockState AnnotatedFockState::slice(int start, int end, int step) const {
  // The caller's bounds are kept because _check_slice rewrites start and end in place:
  // FockState::slice gets the raw bounds, while the table is remapped with the normalised ones.
  const int first = start;
  const int last = end;
  int modes = 0;
  int photons = 0;
  _check_slice(start, end, step, modes, photons);
  // With no photons in the section, the result is a vacuum of the section's mode count, with no
  // table.
  if (photons == 0) return AnnotatedFockState(modes);
  FockState sliced = state_.slice(first, last, step);
  std::unique_ptr<table_t> table;
  if (table_) {
    table = std::make_unique<table_t>();
    for (const auto& [mode, runs] : *table_) {
      const auto k = static_cast<std::int64_t>(mode);
      // A mode is kept when it lies in [start, end) on the step grid, and moves to (k - start) /
      // step. Example: start 1 and step 2 map modes 1, 3, 5 to 0, 1, 2.
      if (k >= start && k < end && (k - start) % step == 0) (*table)[static_cast<std::uint64_t>((k - start) / step)] = runs;
    }
  }
  return AnnotatedFockState(std::move(sliced), std::move(table));
}

AnnotatedFockState AnnotatedFockState::set_slice(const AnnotatedFockState& other, int start, int end) const {
  const int first = start;
  const int last = end;
  int modes = 0;
  int photons = 0;
  _check_slice(start, end, 1, modes, photons);
  // An inverted section is an empty one, as in Python.
  end = std::max(end, start);
  if (other.m() != modes) throw std::invalid_argument("invalid FockState to replace in slice");
  // A result with no photons is returned as a vacuum of m() modes, without annotations.
  if (n() - photons + other.n() == 0) return AnnotatedFockState(m());
  FockState replaced = state_.set_slice(other.state_, first, last);
  std::unique_ptr<table_t> table;
  if (table_ || other.table_) {
    table = std::make_unique<table_t>();
    if (table_)
      for (const auto& [mode, runs] : *table_)
        if (static_cast<std::int64_t>(mode) < start || static_cast<std::int64_t>(mode) >= end) (*table)[mode] = runs;
    if (other.table_)
      for (const auto& [mode, runs] : *other.table_) (*table)[mode + static_cast<std::uint64_t>(start)] = runs;
  }
  return AnnotatedFockState(std::move(replaced), std::move(table));
}

AnnotatedFockState AnnotatedFockState::remove_modes(std::vector<unsigned char> modes) const {
  if (modes.empty()) return *this;
  // Sorting and removing duplicates lets the bound check test the largest index alone, and lets
  // lower_bound count the removed modes below each key.
  std::sort(modes.begin(), modes.end());
  modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
  if (modes.back() >= m()) throw std::runtime_error("Mode index to remove out of bound");
  FockState reduced = state_.remove_modes(modes);
  std::unique_ptr<table_t> table;
  if (table_) {
    table = std::make_unique<table_t>();
    for (const auto& [mode, runs] : *table_) {
      const auto below = std::lower_bound(modes.begin(), modes.end(), mode);
      if (below != modes.end() && *below == mode) continue;
      (*table)[mode - static_cast<std::uint64_t>(below - modes.begin())] = runs;
    }
  }
  return AnnotatedFockState(std::move(reduced), std::move(table));
}
