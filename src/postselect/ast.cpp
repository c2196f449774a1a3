/*
 * Implements the node operations of post-selection trees. GenericNode reaches its held alternative
 * through a visitor that returns it as INode&, and its leaf() and op() casts trust the caller to
 * have checked kind(). Comparison leaves sum the photon counts of their modes and keep the modes
 * sorted after verify and after a permutation. Operator nodes pass mode queries, shifts,
 * permutations and verification to each child in order. Or and And stop at the first child that
 * decides the result, while Xor evaluates every child.
 */
#include "postselect/ast.hpp"

#include "postselect/errors.hpp"

#include <fmt/ranges.h>

#include <algorithm>

namespace post_selection::ast {

namespace {

// Every alternative derives from INode, so this one template returns any of them by reference
// without copying.
struct NodeRef : boost::static_visitor<INode&> {
  template <typename T>
  INode& operator()(T& node) const {
    return node;
  }
};

}  // namespace

// ---- GenericNode ----

const INode& GenericNode::node() const { return const_cast<GenericNode&>(*this).node(); }

// The const overload above goes through this one with const_cast; the visitor only hands back a
// reference and changes nothing.
INode& GenericNode::node() { return boost::apply_visitor(NodeRef(), get()); }

// Unchecked downcast: the caller must already know isLeaf() holds, as op() below needs it not to.
const LeafNodes::ANode& GenericNode::leaf() const { return static_cast<const LeafNodes::ANode&>(node()); }

const OperatorNodes::ANode& GenericNode::op() const { return static_cast<const OperatorNodes::ANode&>(node()); }

GenericNode GenericNode::propagateNot() const { return node().propagateNot(); }

// ---- leaves ----

namespace LeafNodes {

// For modes {0, 2} and counts {1, 0, 3} the sum is 1 + 3 = 4; a mode of 3 throws instead of
// reading past the end.
int ANode::sum(const std::vector<int>& counts) const {
  int s = 0;
  for (int m : modes) {
    // One unsigned test also catches the negative modes of a tree that was never verified.
    if (static_cast<unsigned>(m) >= counts.size()) errors::throw_mode_out_of_range(m, counts.size());
    s += counts[static_cast<unsigned>(m)];
  }
  return s;
}

void ANode::getModes(std::set<int>& out) const { out.insert(modes.begin(), modes.end()); }

void ANode::shiftModes(int offset) {
  // Wraps instead of overflowing; the caller has refused shifts below 0.
  for (int& m : modes) m = static_cast<int>(static_cast<unsigned>(m) + static_cast<unsigned>(offset));
}

// The bounds are widened to long long so that first + perm.size() cannot overflow int. For perm
// {2, 0, 1} and first 3, mode 4 becomes 3 + perm[1] = 3 and mode 7 is left alone. The modes are
// sorted again because the mapping need not keep their order.
void ANode::applyPermutation(const std::vector<int>& perm, int first) {
  const long long lo = first;
  const long long hi = lo + static_cast<long long>(perm.size());
  for (int& m : modes)
    if (m >= lo && m < hi) m = static_cast<int>(lo + perm[static_cast<std::size_t>(m - lo)]);
  std::sort(modes.begin(), modes.end());
}

// Sorting first puts duplicates next to each other and the smallest mode at front(), so one
// adjacent_find and one front() test cover every mode.
void ANode::verify() {
  std::sort(modes.begin(), modes.end());
  if (std::adjacent_find(modes.begin(), modes.end()) != modes.end()) errors::throw_not_a_set(modes);
  if (!modes.empty() && modes.front() < 0) errors::throw_negative_mode(modes);
  if (count < 0) errors::throw_negative_count(count);
}

std::string ANode::toString() const {
  return fmt::format("[{}] {} {}", fmt::join(modes, ", "), getOperatorSymbol(), count);
}

}  // namespace LeafNodes

// ---- operators ----

namespace OperatorNodes {

ANode::ANode() = default;
ANode::ANode(std::vector<GenericNode> nodes) : nodes(std::move(nodes)) {}
ANode::ANode(const ANode&) = default;
ANode::ANode(ANode&&) noexcept = default;
ANode& ANode::operator=(const ANode&) = default;
ANode& ANode::operator=(ANode&&) noexcept = default;
ANode::~ANode() = default;

void ANode::getModes(std::set<int>& out) const {
  for (const auto& child : nodes) child.getModes(out);
}

void ANode::shiftModes(int offset) {
  for (auto& child : nodes) child.shiftModes(offset);
}

void ANode::applyPermutation(const std::vector<int>& perm, int first) {
  for (auto& child : nodes) child.applyPermutation(perm, first);
}

// A Not with several children is refused by its parent before its own verify runs.
void ANode::verify() {
  for (auto& child : nodes) {
    if (child.kind() == NodeKind::Not && child.op().nodes.size() > 1) errors::throw_not_with_several_nodes();
    child.verify();
  }
}

// An And over the leaf [0] == 1 and a Not of [1] > 0 prints as ([0] == 1 & (! [1] > 0)).
std::string ANode::toString() const {
  const std::string symbol = getOperatorSymbol();
  std::string text(1, '(');
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i) text.append(1, ' ').append(symbol).append(1, ' ');
    // A bare "! x" inside a list would swallow the rest of the list when read back.
    const bool bracket = nodes[i].kind() == NodeKind::Not;
    if (bracket) text.append(1, '(');
    text.append(nodes[i].toString());
    if (bracket) text.append(1, ')');
  }
  text.append(1, ')');
  return text;
}

bool Or::evaluate(const std::vector<int>& counts) const {
  for (const auto& child : nodes)
    if (child.evaluate(counts)) return true;
  return false;
}

bool And::evaluate(const std::vector<int>& counts) const {
  for (const auto& child : nodes)
    if (!child.evaluate(counts)) return false;
  return true;
}

bool Xor::evaluate(const std::vector<int>& counts) const {
  if (nodes.empty()) errors::throw_missing_child("Xor");
  bool value = false;
  for (const auto& child : nodes) value ^= child.evaluate(counts);
  return value;
}

// The child lives in the inherited nodes list, so the shared child walks of ANode (modes, shifts,
// permutations) apply to Not unchanged.
Not::Not(GenericNode child) { nodes.push_back(std::move(child)); }

Not::Not(std::vector<GenericNode> children) {
  if (children.size() != 1) errors::throw_not_construction();
  nodes = std::move(children);
}

const GenericNode& Not::child() const {
  if (nodes.empty()) errors::throw_missing_child("Not");
  return nodes.front();
}

bool Not::evaluate(const std::vector<int>& counts) const { return !child().evaluate(counts); }

void Not::verify() {
  if (nodes.size() > 1) errors::throw_not_with_several_nodes();
  if (!nodes.empty()) nodes.front().verify();
}

std::string Not::toString() const { return fmt::format("{} {}", getOperatorSymbol(), child().toString()); }

}  // namespace OperatorNodes

}  // namespace post_selection::ast
