// The post-selection grammar (Boost Spirit X3), alone in this unit because it is slow to compile.
//
// Precedence-free lists: a list is operands joined by one kind of separator (OR, then AND, then
// XOR is tried), NOT takes the whole expression after it, and parentheses group. The first
// operand of a group is parsed once and the separator that follows decides the kind of list,
// which gives the same trees as trying each kind of list in turn but never parses a
// sub-expression twice, so parsing time is linear in the text.
#include "postselect/grammar.hpp"

#include <boost/fusion/include/at_c.hpp>
#include <boost/spirit/home/x3.hpp>

#include <algorithm>
#include <cstdint>

namespace post_selection {

namespace {

namespace x3 = boost::spirit::x3;
using namespace ast;

/// The C locale's white space; bytes above 127 are never blanks.
struct Blank : x3::parser<Blank> {
  using attribute_type = x3::unused_type;
  static bool const has_attribute = false;

  template <typename It, typename Ctx, typename RCtx, typename Attr>
  bool parse(It& first, const It& last, const Ctx&, RCtx&, Attr&) const {
    if (first == last) return false;
    switch (*first) {
      case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
        ++first;
        return true;
      default:
        return false;
    }
  }
};
constexpr Blank blank{};

struct depth_tag;
struct TooDeep {};

/// Counts the nesting of the recursive rule and gives up on hostile depths before the stack does.
template <typename Subject>
struct DepthGuard : x3::unary_parser<Subject, DepthGuard<Subject>> {
  using base_type = x3::unary_parser<Subject, DepthGuard<Subject>>;
  static bool const is_pass_through_unary = true;

  constexpr DepthGuard(const Subject& subject) : base_type(subject) {}

  template <typename It, typename Ctx, typename RCtx, typename Attr>
  bool parse(It& first, const It& last, const Ctx& ctx, RCtx& rctx, Attr& attr) const {
    int& depth = x3::get<depth_tag>(ctx);
    if (depth > max_nesting_depth) throw TooDeep{};
    ++depth;
    const bool ok = this->subject.parse(first, last, ctx, rctx, attr);
    --depth;
    return ok;
  }
};

struct DepthGuardGen {
  template <typename Subject>
  constexpr DepthGuard<typename x3::extension::as_parser<Subject>::value_type> operator[](const Subject& s) const {
    return {x3::as_parser(s)};
  }
};
constexpr DepthGuardGen guarded{};

// ---- semantic actions ----

/// Comparison operator (kind index of its leaf) and photon count, before the modes are attached.
struct Comparator {
  int kind = 0;
  std::uint32_t count = 0;
};

template <int Kind>
struct SetComparator {
  template <typename Ctx>
  void operator()(Ctx& ctx) const {
    x3::_val(ctx) = Comparator{Kind, x3::_attr(ctx)};
  }
};

GenericNode makeLeaf(int kind, std::vector<int> modes, int count) {
  using namespace LeafNodes;
  switch (static_cast<NodeKind>(kind)) {
    case NodeKind::Equal: return Equal(std::move(modes), count);
    case NodeKind::NotEqual: return NotEqual(std::move(modes), count);
    case NodeKind::GreaterThan: return GreaterThan(std::move(modes), count);
    case NodeKind::GreaterOrEqual: return GreaterOrEqual(std::move(modes), count);
    case NodeKind::LessThan: return LessThan(std::move(modes), count);
    default: return LessOrEqual(std::move(modes), count);
  }
}

struct MakeLeaf {
  template <typename Ctx>
  void operator()(Ctx& ctx) const {
    const auto& parsed = x3::_attr(ctx);
    const auto& raw_modes = boost::fusion::at_c<0>(parsed);
    const Comparator& comparator = boost::fusion::at_c<1>(parsed);
    // Unsigned values above INT_MAX wrap to negative numbers, which verification refuses.
    std::vector<int> modes(raw_modes.begin(), raw_modes.end());
    x3::_val(ctx) = makeLeaf(comparator.kind, std::move(modes), static_cast<int>(comparator.count));
  }
};

struct Assign {
  template <typename Ctx>
  void operator()(Ctx& ctx) const {
    x3::_val(ctx) = std::move(x3::_attr(ctx));
  }
};

struct MakeNot {
  template <typename Ctx>
  void operator()(Ctx& ctx) const {
    x3::_val(ctx) = OperatorNodes::Not(std::move(x3::_attr(ctx)));
  }
};

/// Turns the first operand (already in the rule's value) and the parsed tail into one list node.
template <typename Op>
struct MakeList {
  template <typename Ctx>
  void operator()(Ctx& ctx) const {
    auto& tail = x3::_attr(ctx);
    Op list;
    list.nodes.reserve(tail.size() + 1);
    list.nodes.push_back(std::move(x3::_val(ctx)));
    for (auto& node : tail) list.nodes.push_back(std::move(node));
    x3::_val(ctx) = std::move(list);
  }
};

// ---- rules ----

x3::rule<class abstract_node_id, GenericNode> const abstractNode = "abstractNode";
x3::rule<class not_node_id, GenericNode> const notNode = "notNode";
x3::rule<class list_id, GenericNode> const listOrOperand = "listOrOperand";
x3::rule<class operand_id, GenericNode> const operand = "operand";
x3::rule<class group_id, GenericNode> const group = "group";
x3::rule<class comparison_id, GenericNode> const comparison = "comparison";
x3::rule<class comparator_id, Comparator> const comparator = "comparator";
x3::rule<class or_node_id, std::vector<GenericNode>> const orNode = "orNode";
x3::rule<class and_node_id, std::vector<GenericNode>> const andNode = "andNode";
x3::rule<class xor_node_id, std::vector<GenericNode>> const xorNode = "xorNode";

auto const number = x3::uint_parser<std::uint32_t>{};
auto const modeList = x3::lit('[') >> (number % ',') >> ']';

auto const orSeparator = x3::lit('|') | x3::lit("OR") | x3::lit("or");
auto const andSeparator = x3::lit('&') | x3::lit("AND") | x3::lit("and");
auto const xorSeparator = x3::lit("XOR") | x3::lit("xor") | x3::lit('^');
auto const notPrefix = x3::lit("NOT") | x3::lit('!');

// A NOT at the start of a group takes everything after it, so no list may follow it there.
auto const abstractNode_def = guarded[notNode[Assign{}] | listOrOperand[Assign{}]];
auto const notNode_def = (notPrefix >> abstractNode)[MakeNot{}];
auto const listOrOperand_def =
    (comparison[Assign{}] | group[Assign{}]) >>
    -(orNode[MakeList<OperatorNodes::Or>{}] | andNode[MakeList<OperatorNodes::And>{}] |
      xorNode[MakeList<OperatorNodes::Xor>{}]);
auto const orNode_def = +(orSeparator >> operand);
auto const andNode_def = +(andSeparator >> operand);
auto const xorNode_def = +(xorSeparator >> operand);
auto const operand_def = comparison[Assign{}] | notNode[Assign{}] | group[Assign{}];
auto const group_def = (x3::lit('(') >> abstractNode >> ')')[Assign{}];
auto const comparison_def = (modeList >> comparator)[MakeLeaf{}];
// ">" before ">=" is harmless: ">" needs a number right after it.
auto const comparator_def = (x3::lit("==") >> number)[SetComparator<0>{}] |
                            (x3::lit("!=") >> number)[SetComparator<1>{}] |
                            (x3::lit('>') >> number)[SetComparator<2>{}] |
                            (x3::lit(">=") >> number)[SetComparator<3>{}] |
                            (x3::lit('<') >> number)[SetComparator<4>{}] |
                            (x3::lit("<=") >> number)[SetComparator<5>{}];

BOOST_SPIRIT_DEFINE(abstractNode, notNode, listOrOperand, operand, group, comparison, comparator, orNode, andNode,
                    xorNode)

}  // namespace

ParseOutcome parse(std::string_view text, ast::GenericNode& out) {
  const char* first = text.data();
  const char* const last = first + text.size();
  int depth = 0;
  ast::GenericNode tree;
  try {
    if (!x3::phrase_parse(first, last, x3::with<depth_tag>(depth)[abstractNode], blank, tree))
      return ParseOutcome::malformed;
  } catch (const TooDeep&) {
    return ParseOutcome::too_deep;
  }
  if (first != last) return ParseOutcome::malformed;
  // The text form adds the parentheses of a list at the top level that the text may leave out;
  // refusing its depth here keeps every accepted tree's text form readable again.
  if (nesting_depth(tree) > max_nesting_depth) return ParseOutcome::too_deep;
  out = std::move(tree);
  return ParseOutcome::parsed;
}

namespace {

// As the text form writes it: a list opens a parenthesis, a NOT writes "!" and, inside a list,
// stands in parentheses of its own.
int printed_depth(const ast::GenericNode& node, bool in_list) {
  if (node.isLeaf()) return 0;
  const auto& children = node.op().nodes;
  if (node.kind() == ast::NodeKind::Not)
    return (in_list ? 2 : 1) + (children.empty() ? 0 : printed_depth(children.front(), false));
  int deepest = 0;
  for (const auto& child : children) deepest = std::max(deepest, printed_depth(child, true));
  return deepest + 1;
}

}  // namespace

int nesting_depth(const ast::GenericNode& node) { return printed_depth(node, false); }

}  // namespace post_selection
