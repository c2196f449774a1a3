#pragma once

// Shared by the fuzz targets: each feeds one parser arbitrary bytes. A parser may refuse an input
// with one of the standard exceptions its callers translate for Python; anything else (a crash, a
// sanitizer report, a failed check below, an allocation beyond libFuzzer's limits, or a run that
// times out) is a finding.

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

namespace fuzz {

/// Stops the run with a message: libFuzzer saves the input that led here.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

/// Runs `body`, accepting the refusals of the standard exception types except bad_alloc: a
/// small input must never make the engine ask for more memory than there is.
template <class Body>
void refusals_allowed(Body&& body) {
  try {
    body();
  } catch (const std::bad_alloc&) {
    fail("allocation failure");
  } catch (const std::logic_error&) {
  } catch (const std::runtime_error&) {
  }
}

}  // namespace fuzz
