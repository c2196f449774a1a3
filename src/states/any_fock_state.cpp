#include "states/any_fock_state.hpp"

#include "states/basic_state_parser.hpp"

#include <ostream>

namespace AnyFSUtils {

AnyFockState parse(const char* text) {
  const ParsedBasicState parsed(text);
  if (parsed.is_noisy()) return NoisyFockState(parsed);
  if (parsed.is_annotated()) return AnnotatedFockState(parsed);
  return FockState(parsed);
}

// Promotion works on copies; the receiver of each kind's merge stays on the left.

AnyFockState MergeVisitor::operator()(const FockState& a, const FockState& b) const { return a.merge(b); }
AnyFockState MergeVisitor::operator()(const FockState& a, const NoisyFockState& b) const {
  return NoisyFockState(a).merge(b);
}
AnyFockState MergeVisitor::operator()(const FockState& a, const AnnotatedFockState& b) const {
  return AnnotatedFockState(a).merge(b);
}
AnyFockState MergeVisitor::operator()(const NoisyFockState& a, const FockState& b) const {
  return a.merge(NoisyFockState(b));
}
AnyFockState MergeVisitor::operator()(const NoisyFockState& a, const NoisyFockState& b) const { return a.merge(b); }
AnyFockState MergeVisitor::operator()(const NoisyFockState& a, const AnnotatedFockState& b) const {
  return AnnotatedFockState(a).merge(b);
}
AnyFockState MergeVisitor::operator()(const AnnotatedFockState& a, const FockState& b) const {
  return a.merge(AnnotatedFockState(b));
}
AnyFockState MergeVisitor::operator()(const AnnotatedFockState& a, const NoisyFockState& b) const {
  return a.merge(AnnotatedFockState(b));
}
AnyFockState MergeVisitor::operator()(const AnnotatedFockState& a, const AnnotatedFockState& b) const {
  return a.merge(b);
}

AnyFockState TensorProductVisitor::operator()(const FockState& a, const FockState& b) const { return a * b; }
AnyFockState TensorProductVisitor::operator()(const FockState& a, const NoisyFockState& b) const {
  return NoisyFockState(a) * b;
}
AnyFockState TensorProductVisitor::operator()(const FockState& a, const AnnotatedFockState& b) const {
  return AnnotatedFockState(a) * b;
}
AnyFockState TensorProductVisitor::operator()(const NoisyFockState& a, const FockState& b) const {
  return a * NoisyFockState(b);
}
AnyFockState TensorProductVisitor::operator()(const NoisyFockState& a, const NoisyFockState& b) const { return a * b; }
AnyFockState TensorProductVisitor::operator()(const NoisyFockState& a, const AnnotatedFockState& b) const {
  return AnnotatedFockState(a) * b;
}
AnyFockState TensorProductVisitor::operator()(const AnnotatedFockState& a, const FockState& b) const {
  return a * AnnotatedFockState(b);
}
AnyFockState TensorProductVisitor::operator()(const AnnotatedFockState& a, const NoisyFockState& b) const {
  return a * AnnotatedFockState(b);
}
AnyFockState TensorProductVisitor::operator()(const AnnotatedFockState& a, const AnnotatedFockState& b) const {
  return a * b;
}

}  // namespace AnyFSUtils

AnyFockState merge(const AnyFockState& a, const AnyFockState& b) { return std::visit(AnyFSUtils::MergeVisitor{}, a, b); }

AnyFockState operator*(const AnyFockState& a, const AnyFockState& b) {
  return std::visit(AnyFSUtils::TensorProductVisitor{}, a, b);
}

std::ostream& operator<<(std::ostream& os, const AnyFockState& state) { return os << fmt::format("{}", state); }
