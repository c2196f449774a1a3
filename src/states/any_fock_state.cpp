/*
 * Parses basic-state text into the kind it needs and forwards merge, tensor product and stream
 * output on any kind to the header's visitors and formatter, which promote the poorer operand
 * first.
 */
#include "states/any_fock_state.hpp"

#include "states/basic_state_parser.hpp"

#include <ostream>

namespace AnyFSUtils {

AnyFockState parse(const char* text) {
  const ParsedBasicState parsed(text);
  // Noise is checked before annotations, so the noisy kind wins when the parse reports both.
  if (parsed.is_noisy()) return NoisyFockState(parsed);
  if (parsed.is_annotated()) return AnnotatedFockState(parsed);
  return FockState(parsed);
}

}  // namespace AnyFSUtils

AnyFockState merge(const AnyFockState& a, const AnyFockState& b) { return std::visit(AnyFSUtils::MergeVisitor{}, a, b); }

AnyFockState operator*(const AnyFockState& a, const AnyFockState& b) {
  return std::visit(AnyFSUtils::TensorProductVisitor{}, a, b);
}

std::ostream& operator<<(std::ostream& os, const AnyFockState& state) { return os << fmt::format("{}", state); }
