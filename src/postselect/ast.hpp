#pragma once

#include <boost/spirit/home/x3/support/ast/variant.hpp>
#include <fmt/format.h>

#include <functional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// Syntax tree of post-selection expressions: comparison leaves on the photon sum over a mode
// list, and AND / OR / XOR / NOT operators. Trees are values; copies are deep.
namespace post_selection::ast {

class GenericNode;

/// Answer of filterState: (flag, photons still needed). needed > 0: passes when remaining >= needed;
/// needed <= 0: the flag true means the condition cannot hold.
using FilterResult = std::pair<bool, int>;

/// Kind index of a node inside GenericNode (the position of its alternative).
enum class NodeKind : int {
  Equal = 0,
  NotEqual = 1,
  GreaterThan = 2,
  GreaterOrEqual = 3,
  LessThan = 4,
  LessOrEqual = 5,
  Or = 6,
  And = 7,
  Xor = 8,
  Not = 9,
};

/// Abstract base of every node.
class INode {
 public:
  INode() = default;
  INode(const INode&) = default;
  INode(INode&&) noexcept = default;
  INode& operator=(const INode&) = default;
  INode& operator=(INode&&) noexcept = default;
  virtual ~INode() = default;

  /// Whether the per-mode photon counts satisfy the condition.
  virtual bool evaluate(const std::vector<int>& counts) const = 0;
  /// Whether `modes` lie all inside or all outside the mode list of every leaf.
  virtual bool canComposeWith(const std::vector<int>& modes) const = 0;
  /// Inserts every mode of every leaf into `out`.
  virtual void getModes(std::set<int>& out) const = 0;
  /// Adds `offset` to every mode.
  virtual void shiftModes(int offset) = 0;
  /// Maps each mode m in [first, first + size(perm)) to first + perm[m - first].
  virtual void applyPermutation(const std::vector<int>& perm, int first) = 0;
  /// Sorts leaf modes and checks them and the counts; std::runtime_error on a fault.
  virtual void verify() = 0;
  /// Equivalent tree without Not nodes.
  virtual GenericNode propagateNot() const = 0;
  /// Whether a state that still lacks `remaining` photons can end up passing.
  virtual FilterResult filterState(const std::vector<int>& counts, int remaining) const = 0;
  /// Operator symbol of the text form ("==", "&", ...).
  virtual std::string getOperatorSymbol() const = 0;
  /// Text form.
  virtual std::string toString() const = 0;
};

namespace LeafNodes {

/// Base of the comparisons: sum of counts over `modes`, compared with `count` (sum on the left).
class ANode : public INode {
 public:
  ANode() = default;
  /// Leaf on `modes` (text order) comparing with `count`.
  ANode(std::vector<int> modes, int count) : modes(std::move(modes)), count(count) {}

  bool canComposeWith(const std::vector<int>& modes) const override;
  void getModes(std::set<int>& out) const override;
  void shiftModes(int offset) override;
  void applyPermutation(const std::vector<int>& perm, int first) override;
  void verify() override;
  FilterResult filterState(const std::vector<int>& counts, int remaining) const override;
  std::string toString() const override;
  /// The comparison, applied as fn(sum, count).
  virtual std::function<bool(int, int)> getOperatorFn() const = 0;
  /// Same count, same modes in the same order, same operator.
  bool isEqual(const ANode& other) const;

  /// Photons summed over these modes (ascending and distinct once verified).
  std::vector<int> modes;
  /// Photon number the sum is compared with.
  int count = 0;

  /// Sum of counts[m] over `modes`; std::invalid_argument when a mode lies outside `counts`.
  int sum(const std::vector<int>& counts) const;
};

/// sum == count.
class Equal final : public ANode {
 public:
  using ANode::ANode;
  bool evaluate(const std::vector<int>& counts) const override { return sum(counts) == count; }
  GenericNode propagateNot() const override;
  FilterResult filterState(const std::vector<int>& counts, int remaining) const override;
  std::string getOperatorSymbol() const override { return "=="; }
  std::function<bool(int, int)> getOperatorFn() const override { return std::equal_to<int>(); }
};

/// sum != count.
class NotEqual final : public ANode {
 public:
  using ANode::ANode;
  bool evaluate(const std::vector<int>& counts) const override { return sum(counts) != count; }
  GenericNode propagateNot() const override;
  FilterResult filterState(const std::vector<int>& counts, int remaining) const override;
  std::string getOperatorSymbol() const override { return "!="; }
  std::function<bool(int, int)> getOperatorFn() const override { return std::not_equal_to<int>(); }
};

/// sum > count.
class GreaterThan final : public ANode {
 public:
  using ANode::ANode;
  bool evaluate(const std::vector<int>& counts) const override { return sum(counts) > count; }
  GenericNode propagateNot() const override;
  FilterResult filterState(const std::vector<int>& counts, int remaining) const override;
  std::string getOperatorSymbol() const override { return ">"; }
  std::function<bool(int, int)> getOperatorFn() const override { return std::greater<int>(); }
};

/// sum >= count.
class GreaterOrEqual final : public ANode {
 public:
  using ANode::ANode;
  bool evaluate(const std::vector<int>& counts) const override { return sum(counts) >= count; }
  GenericNode propagateNot() const override;
  FilterResult filterState(const std::vector<int>& counts, int remaining) const override;
  std::string getOperatorSymbol() const override { return ">="; }
  std::function<bool(int, int)> getOperatorFn() const override { return std::greater_equal<int>(); }
};

/// sum < count.
class LessThan final : public ANode {
 public:
  using ANode::ANode;
  bool evaluate(const std::vector<int>& counts) const override { return sum(counts) < count; }
  GenericNode propagateNot() const override;
  FilterResult filterState(const std::vector<int>& counts, int remaining) const override;
  std::string getOperatorSymbol() const override { return "<"; }
  std::function<bool(int, int)> getOperatorFn() const override { return std::less<int>(); }
};

/// sum <= count.
class LessOrEqual final : public ANode {
 public:
  using ANode::ANode;
  bool evaluate(const std::vector<int>& counts) const override { return sum(counts) <= count; }
  GenericNode propagateNot() const override;
  FilterResult filterState(const std::vector<int>& counts, int remaining) const override;
  std::string getOperatorSymbol() const override { return "<="; }
  std::function<bool(int, int)> getOperatorFn() const override { return std::less_equal<int>(); }
};

}  // namespace LeafNodes

namespace OperatorNodes {

/// Base of the logical operators: an ordered list of children.
class ANode : public INode {
 public:
  ANode();
  /// Operator over `nodes`, in order.
  explicit ANode(std::vector<GenericNode> nodes);
  ANode(const ANode&);
  ANode(ANode&&) noexcept;
  ANode& operator=(const ANode&);
  ANode& operator=(ANode&&) noexcept;
  ~ANode() override;

  bool canComposeWith(const std::vector<int>& modes) const override;
  void getModes(std::set<int>& out) const override;
  void shiftModes(int offset) override;
  void applyPermutation(const std::vector<int>& perm, int first) override;
  void verify() override;
  FilterResult filterState(const std::vector<int>& counts, int remaining) const override;
  std::string toString() const override;
  /// Same operator and a one-to-one matching of equal children, in any order.
  bool isEqual(const ANode& other) const;

  /// The children, in order.
  std::vector<GenericNode> nodes;
};

/// True when some child is true (false without children).
class Or final : public ANode {
 public:
  using ANode::ANode;
  bool evaluate(const std::vector<int>& counts) const override;
  GenericNode propagateNot() const override;
  FilterResult filterState(const std::vector<int>& counts, int remaining) const override;
  std::string getOperatorSymbol() const override { return "|"; }
};

/// True when every child is true (true without children).
class And final : public ANode {
 public:
  using ANode::ANode;
  bool evaluate(const std::vector<int>& counts) const override;
  GenericNode propagateNot() const override;
  FilterResult filterState(const std::vector<int>& counts, int remaining) const override;
  std::string getOperatorSymbol() const override { return "&"; }
};

/// True when an odd number of children are true; refuses to evaluate without children.
class Xor final : public ANode {
 public:
  using ANode::ANode;
  bool evaluate(const std::vector<int>& counts) const override;
  GenericNode propagateNot() const override;
  FilterResult filterState(const std::vector<int>& counts, int remaining) const override;
  std::string getOperatorSymbol() const override { return "^"; }
};

/// Negation of its only child.
class Not final : public ANode {
 public:
  /// Not over one child.
  explicit Not(GenericNode child);
  /// Not over a list that must hold exactly one node; std::runtime_error otherwise.
  explicit Not(std::vector<GenericNode> nodes);
  bool evaluate(const std::vector<int>& counts) const override;
  void verify() override;
  GenericNode propagateNot() const override;
  FilterResult filterState(const std::vector<int>& counts, int remaining) const override;
  std::string getOperatorSymbol() const override { return "!"; }
  std::string toString() const override;

 private:
  /// The child; std::invalid_argument when there is none.
  const GenericNode& child() const;
};

/// Opposite of a Not: a copy of its child.
GenericNode getOppositeOperatorNode(const Not& node);
/// Opposite of an Xor: the first child negated, the others kept.
Xor getOppositeOperatorNode(const Xor& node);
/// Opposite of an And (an Or of the negated children) and of an Or (an And of them).
template <typename From, typename To>
To getOppositeOperatorNode(const From& node);

}  // namespace OperatorNodes

/// Value holder of one node of any kind; forwards every node operation to it.
class GenericNode
    : public boost::spirit::x3::variant<LeafNodes::Equal, LeafNodes::NotEqual, LeafNodes::GreaterThan,
                                        LeafNodes::GreaterOrEqual, LeafNodes::LessThan, LeafNodes::LessOrEqual,
                                        OperatorNodes::Or, OperatorNodes::And, OperatorNodes::Xor,
                                        OperatorNodes::Not> {
 public:
  using base_type::operator=;
  /// An Equal leaf without modes and count 0: true for every state.
  GenericNode() = default;
  /// Holds a copy of (or takes over) `node`.
  template <typename T, typename = std::enable_if_t<std::is_base_of_v<INode, std::decay_t<T>>>>
  GenericNode(T&& node) : base_type(std::forward<T>(node)) {}

  /// Kind index of the held node.
  NodeKind kind() const noexcept { return static_cast<NodeKind>(get().which()); }
  /// Whether the held node is a comparison.
  bool isLeaf() const noexcept { return kind() < NodeKind::Or; }
  /// The held node.
  const INode& node() const;
  INode& node();
  /// The held comparison; only for leaves.
  const LeafNodes::ANode& leaf() const;
  /// The held operator; only for operators.
  const OperatorNodes::ANode& op() const;

  /// Visits the held node with its concrete type.
  template <typename F>
  decltype(auto) visit(F&& f) const {
    return boost::apply_visitor(std::forward<F>(f), get());
  }
  template <typename F>
  decltype(auto) visit(F&& f) {
    return boost::apply_visitor(std::forward<F>(f), get());
  }

  bool evaluate(const std::vector<int>& counts) const {
    return visit([&](const auto& n) { return n.evaluate(counts); });
  }
  FilterResult filterState(const std::vector<int>& counts, int remaining) const {
    return visit([&](const auto& n) { return n.filterState(counts, remaining); });
  }
  bool canComposeWith(const std::vector<int>& modes) const { return node().canComposeWith(modes); }
  void getModes(std::set<int>& out) const { node().getModes(out); }
  void shiftModes(int offset) { node().shiftModes(offset); }
  void applyPermutation(const std::vector<int>& perm, int first) { node().applyPermutation(perm, first); }
  void verify() { node().verify(); }
  GenericNode propagateNot() const;
  std::string getOperatorSymbol() const { return node().getOperatorSymbol(); }
  std::string toString() const { return node().toString(); }
};

/// Same kind and isEqual (child order free, children matched one to one).
bool sameNode(const GenericNode& a, const GenericNode& b);

/// Root of an expression: a node with structural equality and AND-composition.
class Predicate : public GenericNode {
 public:
  using GenericNode::GenericNode;
  using GenericNode::operator=;
  Predicate() = default;
  /// The root `node`.
  explicit Predicate(GenericNode node) : GenericNode(std::move(node)) {}

  /// Structural equality: same kind, isEqual (symmetric, independent of child order).
  bool operator==(const Predicate& other) const;
  /// AND-composition in place; an And root is extended, children already present are not repeated.
  void merge(const Predicate& other);
};

namespace Visitors {

/// Tells whether a node equals the reference node.
class Equal {
 public:
  /// Compares against `reference`, which must outlive the visitor.
  explicit Equal(const GenericNode& reference) : reference_(reference) {}
  bool operator()(const GenericNode& node) const { return sameNode(node, reference_); }

 private:
  const GenericNode& reference_;
};

}  // namespace Visitors

}  // namespace post_selection::ast

/// "{}" writes the node's text form.
template <>
struct fmt::formatter<post_selection::ast::GenericNode> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(const post_selection::ast::GenericNode& node, FormatContext& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<fmt::string_view>::format(node.toString(), ctx);
  }
};

/// "{}" writes the root's text form.
template <>
struct fmt::formatter<post_selection::ast::Predicate> : fmt::formatter<post_selection::ast::GenericNode> {};
