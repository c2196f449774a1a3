// Whole-tree operations: negation push-down, the partial-state test, mode composition,
// structural equality and AND-composition of roots.
#include "postselect/ast.hpp"

#include "postselect/errors.hpp"

#include <algorithm>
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
  const int d = count - sum(counts);
  if (remaining < d) return {true, 0};
  return {d != 0, d};
}

FilterResult NotEqual::filterState(const std::vector<int>& counts, int remaining) const {
  const int e = sum(counts) == count;
  return {e != 0, remaining != 0 ? e : e - 1};
}

FilterResult LessThan::filterState(const std::vector<int>& counts, int) const { return {sum(counts) >= count, 0}; }

FilterResult LessOrEqual::filterState(const std::vector<int>& counts, int) const { return {sum(counts) > count, 0}; }

FilterResult GreaterThan::filterState(const std::vector<int>& counts, int remaining) const {
  // count + 1 is taken in 64 bits: a bound of 2147483647 must not wrap round to "always true".
  const long long d = static_cast<long long>(count) + 1 - sum(counts);
  if (remaining < d) return {true, 0};
  return {d > 0, static_cast<int>(d)};
}

FilterResult GreaterOrEqual::filterState(const std::vector<int>& counts, int remaining) const {
  const int d = count - sum(counts);
  if (remaining < d) return {true, 0};
  return {d > 0, d};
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
  if (nodes.empty()) return {true, 0};
  SmallestNeed need;
  for (const auto& child : nodes) {
    const auto [rejected, needed] = child.filterState(counts, remaining);
    if (needed > 0)
      need.add(needed);
    else if (!rejected)
      return {false, 0};
  }
  if (!need.any()) return {true, 0};
  return {false, need.value()};
}

FilterResult And::filterState(const std::vector<int>& counts, int remaining) const {
  if (nodes.empty()) return {false, 0};
  // Photons reserved by earlier children: a child on other modes needs photons of its own,
  // one sharing a mode may be served by the same photons.
  std::set<int> reserved_modes;
  int reserved = 0;
  std::set<int> child_modes;
  for (const auto& child : nodes) {
    child_modes.clear();
    child.getModes(child_modes);
    const bool overlaps = std::any_of(child_modes.begin(), child_modes.end(),
                                      [&](int m) { return reserved_modes.count(m) != 0; });
    const auto [rejected, needed] = child.filterState(counts, overlaps ? remaining : remaining - reserved);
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

FilterResult Xor::filterState(const std::vector<int>& counts, int remaining) const {
  if (nodes.empty()) return {true, 0};
  bool even = true;
  SmallestNeed need;
  for (const auto& child : nodes) {
    const auto [rejected, needed] = child.filterState(counts, remaining);
    if (needed > 0) {
      need.add(needed);
    } else if (!rejected) {
      even = !even;
      // Photons that would make this holding child false.
      const int to_break = opposite(child).propagateNot().filterState(counts, remaining).second;
      if (to_break > 0) need.add(to_break);
    }
  }
  if (!even) return {false, 0};
  if (!need.any()) return {true, 0};
  return {false, need.value()};
}

FilterResult Not::filterState(const std::vector<int>& counts, int remaining) const {
  return propagateNot().filterState(counts, remaining);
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
