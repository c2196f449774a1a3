#include "runtime/regex.hpp"

#include <new>
#include <stdexcept>

namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

struct MatchContextDeleter {
  void operator()(pcre2_match_context* context) const noexcept { pcre2_match_context_free(context); }
};

std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  const int len = pcre2_get_error_message(code, buffer, sizeof buffer);
  return len < 0 ? std::string("unknown PCRE2 error") : std::string(reinterpret_cast<const char*>(buffer), len);
}

// A match that failed: the library's own memory running out is what it is, not a pattern's fault.
[[noreturn]] void throw_match_error(int code) {
  if (code == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
  throw std::runtime_error(error_text(code));
}

// Global matching loop of pcre2demo: after an empty match, retry at the same place with a
// non-empty anchored match before moving one character on, so the search always advances.
template <typename OnMatch>
void for_each_match(const pcre2_code* code, std::string_view subject, OnMatch&& on_match) {
  MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) throw std::bad_alloc();
  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  PCRE2_SIZE start = 0;
  std::uint32_t flags = 0;
  while (start <= subject.size()) {
    const int rc = pcre2_match(code, text, subject.size(), start, flags, data.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) {
      if (flags == 0) break;
      ++start;  // the empty match at `start` could not be extended: step over one character
      flags = 0;
      continue;
    }
    if (rc < 0) throw_match_error(rc);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    on_match(ov, pcre2_get_ovector_count(data.get()));
    start = ov[1];
    flags = ov[0] == ov[1] ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
  }
}

}  // namespace

RegexMatch::RegexMatch(std::string_view subject, const PCRE2_SIZE* ovector, std::uint32_t pairs)
    : subject_(subject), offsets_(ovector, ovector + 2 * pairs) {}

std::string_view RegexMatch::group(int group) const noexcept {
  const auto i = static_cast<std::size_t>(group) * 2;
  if (group < 0 || i + 1 >= offsets_.size() || offsets_[i] == PCRE2_UNSET) return {};
  return subject_.substr(offsets_[i], offsets_[i + 1] - offsets_[i]);
}

Regex::Regex(std::string_view pattern, std::uint32_t options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset,
                            nullptr));
  if (!code_) {
    if (error == PCRE2_ERROR_HEAP_FAILED) throw std::bad_alloc();
    throw std::invalid_argument(error_text(error));
  }
  // A library built without JIT refuses here; the interpreter then runs the pattern.
  pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
}

std::vector<RegexMatch> Regex::match_all(std::string_view subject) const {
  std::vector<RegexMatch> matches;
  for_each_match(code_.get(), subject, [&](const PCRE2_SIZE* ov, std::uint32_t pairs) {
    matches.push_back(RegexMatch(subject, ov, pairs));
  });
  return matches;
}

std::optional<RegexMatch> Regex::match_at(std::string_view subject, std::size_t offset) const {
  MatchData data(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
  if (!data) throw std::bad_alloc();
  // Backtracking stays proportional to the subject for the patterns used here; the default
  // limit of ten million steps would refuse long but harmless subjects.
  static const std::unique_ptr<pcre2_match_context, MatchContextDeleter> context = [] {
    std::unique_ptr<pcre2_match_context, MatchContextDeleter> c(pcre2_match_context_create(nullptr));
    if (c) pcre2_set_match_limit(c.get(), 0xffffffffu);
    return c;
  }();
  const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
                             PCRE2_ANCHORED, data.get(), context.get());
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) throw_match_error(rc);
  return RegexMatch(subject, pcre2_get_ovector_pointer(data.get()), pcre2_get_ovector_count(data.get()));
}

int Regex::group_number(std::string_view name) const {
  const std::string zname(name);
  const int n = pcre2_substring_number_from_name(code_.get(), reinterpret_cast<PCRE2_SPTR>(zname.c_str()));
  return n < 0 ? -1 : n;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  out.reserve(subject.size());
  std::size_t copied = 0;
  for_each_match(code_.get(), subject, [&](const PCRE2_SIZE* ov, std::uint32_t) {
    out.append(subject, copied, ov[0] - copied);
    out.append(replacement);
    copied = ov[1];
  });
  out.append(subject, copied);
  return out;
}
