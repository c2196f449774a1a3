// Basic-state text: the parser and the three state kinds built from it.
#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "fuzz_util.hpp"
#include "states/annotated_fock_state.hpp"
#include "states/any_fock_state.hpp"
#include "states/basic_state_parser.hpp"
#include "states/fock_state.hpp"
#include "states/noisy_fock_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The parser reads a NUL-terminated text: a NUL byte ends it early, as it does for callers.
  const std::string text(reinterpret_cast<const char*>(data), size);
  fuzz::refusals_allowed([&] { const ParsedBasicState parsed(text); });
  fuzz::refusals_allowed([&] {
    const FockState state(text.c_str());
    // A perfect state reads back from its own text form.
    const std::string printed = fmt::format("{}", state);
    if (FockState(printed.c_str()) != state) fuzz::fail("FockState text form does not read back: " + printed);
  });
  fuzz::refusals_allowed([&] { const NoisyFockState state(text.c_str()); });
  fuzz::refusals_allowed([&] { const AnnotatedFockState state(text.c_str()); });
  fuzz::refusals_allowed([&] { const AnyFockState state = AnyFSUtils::parse(text); });
  return 0;
}
