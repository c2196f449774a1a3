// Annotation text: the name:value pairs, checked against a global search with the pattern.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../states/annotation_reference.hpp"
#include "fuzz_util.hpp"
#include "states/annotation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  bool parsed = false;
  Annotation annotation;
  fuzz::refusals_allowed([&] {
    annotation = Annotation(text);
    parsed = true;
  });
  if (parsed) {
    // Every value prints to a text that reads back to the same value.
    const std::string printed = annotation.to_str();
    fuzz::refusals_allowed([&] {
      if (Annotation(printed) != annotation) fuzz::fail("annotation text form does not read back: " + printed);
    });
  }
  // The reference search is quadratic on long words: compare on short texts only.
  if (size <= 256 && !text.empty()) {
    std::size_t covered = 0;
    for (const auto& p : globally_searched_pairs(text)) covered += p.size();
    if (parsed && covered != text.size()) fuzz::fail("accepted a text the global search does not cover: " + text);
    if (parsed) {
      Annotation expected;
      for (const auto& p : globally_searched_pairs(text)) expected.insert(*Annotation(p).begin());
      if (expected != annotation) fuzz::fail("pairs differ from the global search: " + text);
    }
  }
  return 0;
}
