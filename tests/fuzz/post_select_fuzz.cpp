// Post-selection text: parse, verify, print, read back, evaluate.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.hpp"
#include "postselect/post_select.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  fuzz::refusals_allowed([&] {
    const PostSelect ps(text);
    if (ps.empty()) return;
    const std::string printed = ps.toString();
    if (!(PostSelect(printed) == ps)) fuzz::fail("text form does not read back: " + printed);
    // States over every mode the expression names, when they are few.
    const auto modes = ps.getModes();
    if (*modes.rbegin() > 64) return;
    std::vector<int> counts(static_cast<std::size_t>(*modes.rbegin()) + 1, 0);
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<int>((size + i * 7) % 3);
    const bool passes = ps(counts);
    for (int total : {-1, 0, 1, 4}) ps(counts, total);
    // With no photon left to come, the partial-state test is the test itself.
    int n = 0;
    for (int c : counts) n += c;
    if (ps(counts, n) != passes) fuzz::fail("partial-state test with nothing left disagrees: " + printed);
  });
  return 0;
}
