// Whole-tree operations: negation push-down, the partial-state test, mode composition,
// structural equality and AND-composition of roots.
#include "postselect/ast.hpp"

#include "postselect/errors.hpp"
#include "runtime/hash.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <type_traits>

namespace post_selection::ast {

namespace {

using namespace LeafNodes;
using namespace OperatorNodes;

/// The node that holds exactly when `node` does not; its own Nots are left in place.
GenericNode opposite(const GenericNode& node) {
  return node.visit([](const auto& n) -> GenericNode {
    using T = std::decay_t<decltype(n)>;
    if constexpr (std::is_same_v<T, Equal>) return NotEqual(n.modes, n.count);
    else if constexpr (std::is_same_v<T, NotEqual>) return Equal(n.modes, n.count);
    else if constexpr (std::is_same_v<T, LessThan>) return GreaterOrEqual(n.modes, n.count);
    else if constexpr (std::is_same_v<T, GreaterOrEqual>) return LessThan(n.modes, n.count);
    else if constexpr (std::is_same_v<T, LessOrEqual>) return GreaterThan(n.modes, n.count);
    else if constexpr (std::is_same_v<T, GreaterThan>) return LessOrEqual(n.modes, n.count);
    else if constexpr (std::is_same_v<T, And>) return getOppositeOperatorNode<And, Or>(n);
    else if constexpr (std::is_same_v<T, Or>) return getOppositeOperatorNode<Or, And>(n);
    else return getOppositeOperatorNode(n);
  });
}

template <typename Op>
GenericNode propagateChildren(const Op& node) {
  Op result;
  result.nodes.reserve(node.nodes.size());
  for (const auto& child : node.nodes) result.nodes.push_back(child.propagateNot());
  return result;
}

/// Smallest positive need seen so far.
class SmallestNeed {
 public:
  void add(int need) {
    if (!any_ || need < value_) value_ = need;
    any_ = true;
  }
  bool any() const { return any_; }
  int value() const { return value_; }

 private:
  bool any_ = false;
  int value_ = 0;
};


/// Opposite comparison: the leaf that holds exactly when a leaf of `kind` does not.
NodeKind oppositeLeaf(NodeKind kind) {
  switch (kind) {
    case NodeKind::Equal: return NodeKind::NotEqual;
    case NodeKind::NotEqual: return NodeKind::Equal;
    case NodeKind::LessThan: return NodeKind::GreaterOrEqual;
    case NodeKind::GreaterOrEqual: return NodeKind::LessThan;
    case NodeKind::LessOrEqual: return NodeKind::GreaterThan;
    default: return NodeKind::LessOrEqual;  // GreaterThan
  }
}

/// The partial-state test of a comparison of `kind` on the modes and count of `leaf`.
FilterResult leafFilter(NodeKind kind, const LeafNodes::ANode& leaf, const std::vector<int>& counts,
                        int remaining) {
  const int s = leaf.sum(counts);
  const int c = leaf.count;
  switch (kind) {
    case NodeKind::Equal: {
      const int d = c - s;
      if (remaining < d) return {true, 0};
      return {d != 0, d};
    }
    case NodeKind::NotEqual: {
      const int e = s == c;
      return {e != 0, remaining != 0 ? e : e - 1};
    }
    case NodeKind::LessThan: return {s >= c, 0};
    case NodeKind::LessOrEqual: return {s > c, 0};
    case NodeKind::GreaterThan: {
      // count + 1 is taken in 64 bits: a bound of 2147483647 must not wrap round to "always true".
      const long long d = static_cast<long long>(c) + 1 - s;
      if (remaining < d) return {true, 0};
      return {d > 0, static_cast<int>(d)};
    }
    default: {  // GreaterOrEqual
      const int d = c - s;
      if (remaining < d) return {true, 0};
      return {d > 0, d};
    }
  }
}

/// The partial-state test of a whole tree, for the counts of one state.
///
/// A node is asked either as it is or negated; the negated node is what negation push-down
/// would build (an And becomes an Or of negated children, an Or an And, an Xor negates its first
/// child, a Not hands its child the other way round, a comparison turns into its opposite), so
/// no tree is built. An Xor asks a holding child both ways, so a subtree can be asked many times
/// with the same photons left: each operator's answer is kept per (node, negated, remaining), and
/// every node is worked out at most once for each budget it is asked with.
class PartialStateTest {
 public:
  explicit PartialStateTest(const std::vector<int>& counts) : counts_(counts) {}

  FilterResult node(const GenericNode& n, int remaining, bool negated) {
    const NodeKind kind = n.kind();
    if (n.isLeaf()) return leafFilter(negated ? oppositeLeaf(kind) : kind, n.leaf(), counts_, remaining);
    const Key key{&n.op(), remaining, negated};
    if (const auto it = known_.find(key); it != known_.end()) return it->second;
    const FilterResult result = op(kind, n.op().nodes, remaining, negated);
    known_.emplace(key, result);
    return result;
  }

  FilterResult op(NodeKind kind, const std::vector<GenericNode>& children, int remaining, bool negated) {
    switch (kind) {
      case NodeKind::Not:
        if (children.empty()) errors::throw_missing_child("Not");
        return node(children.front(), remaining, !negated);
      case NodeKind::Or: return negated ? all(children, remaining, true) : any(children, remaining, false);
      case NodeKind::And: return negated ? any(children, remaining, true) : all(children, remaining, false);
      default: return parity(children, remaining, negated);
    }
  }

 private:
  struct Key {
    const void* node;
    int remaining;
    bool negated;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      std::uint64_t h = reinterpret_cast<std::uintptr_t>(k.node);
      hash_combine(h, static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.remaining)));
      hash_combine(h, k.negated ? 1 : 0);
      return h;
    }
  };

  /// The modes of a child (those of the negated child are the same), worked out once.
  const std::vector<int>& modesOf(const GenericNode& n) {
    auto [it, inserted] = modes_.try_emplace(&n);
    if (inserted) {
      std::set<int> modes;
      n.getModes(modes);
      it->second.assign(modes.begin(), modes.end());
    }
    return it->second;
  }

  // Or: the first child that holds decides; otherwise the smallest need of the others.
  FilterResult any(const std::vector<GenericNode>& children, int remaining, bool negated) {
    if (children.empty()) return {true, 0};
    SmallestNeed need;
    for (const auto& child : children) {
      const auto [rejected, needed] = node(child, remaining, negated);
      if (needed > 0)
        need.add(needed);
      else if (!rejected)
        return {false, 0};
    }
    if (!need.any()) return {true, 0};
    return {false, need.value()};
  }

  // And: photons reserved by earlier children; a child on other modes needs photons of its own,
  // one sharing a mode may be served by the same photons.
  FilterResult all(const std::vector<GenericNode>& children, int remaining, bool negated) {
    if (children.empty()) return {false, 0};
    std::set<int> reserved_modes;
    int reserved = 0;
    for (const auto& child : children) {
      const std::vector<int>& child_modes = modesOf(child);
      const bool overlaps = std::any_of(child_modes.begin(), child_modes.end(),
                                        [&](int m) { return reserved_modes.count(m) != 0; });
      const auto [rejected, needed] = node(child, overlaps ? remaining : remaining - reserved, negated);
      if (needed > 0) {
        reserved_modes.insert(child_modes.begin(), child_modes.end());
        reserved = overlaps ? std::max(reserved, needed) : reserved + needed;
        if (remaining < reserved) return {true, 0};
      } else if (rejected) {
        return {true, 0};
      }
    }
    return {false, reserved};
  }

  // Xor: an odd number of holding children passes; otherwise the smallest need, counting the
  // photons that would make a holding child false. Negated, its first child is negated.
  FilterResult parity(const std::vector<GenericNode>& children, int remaining, bool negated) {
    if (children.empty()) return {true, 0};
    bool even = true;
    SmallestNeed need;
    bool first = true;
    for (const auto& child : children) {
      const bool child_negated = first && negated;
      first = false;
      const auto [rejected, needed] = node(child, remaining, child_negated);
      if (needed > 0) {
        need.add(needed);
      } else if (!rejected) {
        even = !even;
        const int to_break = node(child, remaining, !child_negated).second;
        if (to_break > 0) need.add(to_break);
      }
    }
    if (!even) return {false, 0};
    if (!need.any()) return {true, 0};
    return {false, need.value()};
  }

  const std::vector<int>& counts_;
  std::unordered_map<Key, FilterResult, KeyHash> known_;
  std::unordered_map<const GenericNode*, std::vector<int>> modes_;
};

}  // namespace

// ---- negation push-down ----

namespace OperatorNodes {

GenericNode getOppositeOperatorNode(const Not& node) {
  if (node.nodes.empty()) errors::throw_missing_child("Not");
  return node.nodes.front();
}

Xor getOppositeOperatorNode(const Xor& node) {
  Xor result(node);
  if (!result.nodes.empty()) result.nodes.front() = Not(std::move(result.nodes.front()));
  return result;
}

template <typename From, typename To>
To getOppositeOperatorNode(const From& node) {
  To result;
  result.nodes.reserve(node.nodes.size());
  for (const auto& child : node.nodes) result.nodes.emplace_back(Not(child));
  return result;
}

template Or getOppositeOperatorNode<And, Or>(const And&);
template And getOppositeOperatorNode<Or, And>(const Or&);

GenericNode Or::propagateNot() const { return propagateChildren(*this); }
GenericNode And::propagateNot() const { return propagateChildren(*this); }
GenericNode Xor::propagateNot() const { return propagateChildren(*this); }
GenericNode Not::propagateNot() const { return opposite(child()).propagateNot(); }

}  // namespace OperatorNodes

namespace LeafNodes {

GenericNode Equal::propagateNot() const { return *this; }
GenericNode NotEqual::propagateNot() const { return *this; }
GenericNode GreaterThan::propagateNot() const { return *this; }
GenericNode GreaterOrEqual::propagateNot() const { return *this; }
GenericNode LessThan::propagateNot() const { return *this; }
GenericNode LessOrEqual::propagateNot() const { return *this; }

// ---- partial-state test of the leaves ----

FilterResult ANode::filterState(const std::vector<int>&, int) const { return {false, 0}; }

FilterResult Equal::filterState(const std::vector<int>& counts, int remaining) const {
  return leafFilter(NodeKind::Equal, *this, counts, remaining);
}

FilterResult NotEqual::filterState(const std::vector<int>& counts, int remaining) const {
  return leafFilter(NodeKind::NotEqual, *this, counts, remaining);
}

FilterResult LessThan::filterState(const std::vector<int>& counts, int remaining) const {
  return leafFilter(NodeKind::LessThan, *this, counts, remaining);
}

FilterResult LessOrEqual::filterState(const std::vector<int>& counts, int remaining) const {
  return leafFilter(NodeKind::LessOrEqual, *this, counts, remaining);
}

FilterResult GreaterThan::filterState(const std::vector<int>& counts, int remaining) const {
  return leafFilter(NodeKind::GreaterThan, *this, counts, remaining);
}

FilterResult GreaterOrEqual::filterState(const std::vector<int>& counts, int remaining) const {
  return leafFilter(NodeKind::GreaterOrEqual, *this, counts, remaining);
}

// ---- composition and equality of the leaves ----

bool ANode::canComposeWith(const std::vector<int>& given) const {
  if (given.empty()) return true;
  auto inside = [this](int m) { return std::find(modes.begin(), modes.end(), m) != modes.end(); };
  const bool first_inside = inside(given.front());
  return std::all_of(given.begin() + 1, given.end(), [&](int m) { return inside(m) == first_inside; });
}

bool ANode::isEqual(const ANode& other) const {
  return count == other.count && modes == other.modes && getOperatorSymbol() == other.getOperatorSymbol();
}

}  // namespace LeafNodes

// ---- partial-state test of the operators ----

namespace OperatorNodes {

FilterResult ANode::filterState(const std::vector<int>&, int) const { return {false, 0}; }

FilterResult Or::filterState(const std::vector<int>& counts, int remaining) const {
  PartialStateTest test(counts);
  return test.op(NodeKind::Or, nodes, remaining, false);
}

FilterResult And::filterState(const std::vector<int>& counts, int remaining) const {
  PartialStateTest test(counts);
  return test.op(NodeKind::And, nodes, remaining, false);
}

FilterResult Xor::filterState(const std::vector<int>& counts, int remaining) const {
  PartialStateTest test(counts);
  return test.op(NodeKind::Xor, nodes, remaining, false);
}

FilterResult Not::filterState(const std::vector<int>& counts, int remaining) const {
  PartialStateTest test(counts);
  return test.op(NodeKind::Not, nodes, remaining, false);
}

// ---- composition and equality of the operators ----

bool ANode::canComposeWith(const std::vector<int>& modes) const {
  return std::all_of(nodes.begin(), nodes.end(), [&](const GenericNode& c) { return c.canComposeWith(modes); });
}

bool ANode::isEqual(const ANode& other) const {
  if (nodes.size() != other.nodes.size() || getOperatorSymbol() != other.getOperatorSymbol()) return false;
  // Node equality is an equivalence, so matching each child greedily to the first unused equal
  // child of `other` finds a one-to-one matching whenever one exists.
  std::vector<char> used(other.nodes.size(), 0);
  for (const auto& x : nodes) {
    bool found = false;
    for (std::size_t j = 0; j < other.nodes.size() && !found; ++j) {
      if (!used[j] && sameNode(x, other.nodes[j])) used[j] = found = true;
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace OperatorNodes

bool sameNode(const GenericNode& a, const GenericNode& b) {
  if (a.kind() != b.kind()) return false;
  return a.isLeaf() ? a.leaf().isEqual(b.leaf()) : a.op().isEqual(b.op());
}

// ---- roots ----

bool Predicate::operator==(const Predicate& other) const { return sameNode(*this, other); }

void Predicate::merge(const Predicate& other) {
  const bool this_and = kind() == NodeKind::And;
  const bool other_and = other.kind() == NodeKind::And;
  if (this_and) {
    auto& mine = boost::get<And>(get()).nodes;
    if (!other_and) {
      mine.push_back(static_cast<const GenericNode&>(other));
      return;
    }
    // Compared with this root's children as they were before the merge; when `other` is this
    // very root every child finds itself, so nothing is appended while it is read.
    const std::size_t snapshot = mine.size();
    const std::size_t incoming = other.op().nodes.size();
    for (std::size_t i = 0; i < incoming; ++i) {
      const GenericNode& g = other.op().nodes[i];
      const Visitors::Equal same(g);
      if (std::none_of(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(snapshot), same)) mine.push_back(g);
    }
    return;
  }
  And merged;
  merged.nodes.push_back(static_cast<const GenericNode&>(*this));
  if (other_and) {
    const auto& theirs = other.op().nodes;
    merged.nodes.insert(merged.nodes.end(), theirs.begin(), theirs.end());
  } else {
    merged.nodes.push_back(static_cast<const GenericNode&>(other));
  }
  *this = std::move(merged);
}

}  // namespace post_selection::ast
