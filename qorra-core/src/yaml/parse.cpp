// libyaml events to a Node tree, with caps on depth and alias expansion.
#include <yaml.h>

#include <fmt/format.h>

#include <memory>
#include <unordered_map>
#include <utility>

#include "qorra_core/yaml/node.hpp"

namespace qorra_core::yaml {

namespace {

constexpr std::string_view kMoreThanOneDocument =
    "deserializing from YAML containing more than one document is not supported";

Mark to_mark(const yaml_mark_t& m) {
  return Mark{static_cast<std::uint32_t>(m.line + 1), static_cast<std::uint32_t>(m.column + 1)};
}

ScalarStyle to_style(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE:
      return ScalarStyle::Folded;
    default:
      return ScalarStyle::Plain;
  }
}

// A null pointer, as for an absent tag or anchor, becomes the empty string, which add takes to
// mean no anchor.
std::string as_text(const yaml_char_t* p) { return p ? std::string(reinterpret_cast<const char*>(p)) : std::string(); }

struct ParserGuard {
  yaml_parser_t parser;
  bool ok = false;
  // yaml_parser_delete runs only when initialization succeeded.
  ParserGuard() { ok = yaml_parser_initialize(&parser) != 0; }
  ~ParserGuard() {
    if (ok) yaml_parser_delete(&parser);
  }
};

struct EventGuard {
  yaml_event_t event;
  bool live = false;
  // Freeing in reset and in the destructor covers every early return from the parse loop.
  ~EventGuard() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&event);
    live = false;
  }
};

// A finished anchored node and what copying it costs.
struct Anchor {
  Node node;
  std::size_t size = 0;     // nodes in the subtree
  std::uint32_t height = 0;  // nesting levels of collections in the subtree
};

// A collection under construction.
struct Frame {
  Node node;
  std::string anchor;
  // size counts the collection itself; child_height is the tallest finished child.
  std::size_t size = 1;
  std::uint32_t child_height = 0;
};

class Builder {
 public:
  explicit Builder(const Limits& limits) : limits_(limits) {}

  Status open(Node node, std::string anchor) {
    // With max_depth 2, a third collection open at once is refused.
    if (stack_.size() + 1 > limits_.max_depth) {
      return std::unexpected(Error{fmt::format("nesting deeper than {} levels", limits_.max_depth), node.mark});
    }
    stack_.push_back(Frame{std::move(node), std::move(anchor), 1, 0});
    return {};
  }

  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // A collection's height is one more than its tallest child, so a sequence of scalars has
    // height 1.
    add(std::move(f.node), std::move(f.anchor), f.size, f.child_height + 1);
  }

  void scalar(Node node, std::string anchor) { add(std::move(node), std::move(anchor), 1, 0); }

  Status alias(const std::string& name, Mark mark) {
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return std::unexpected(Error{fmt::format("unknown anchor `{}`", name), mark});
    const Anchor& a = *it->second;
    // The total grows with every alias over the whole document, so aliases of aliases are charged
    // in full: an anchor of 10 nodes aliased three times adds 30.
    alias_nodes_ += a.size;
    if (alias_nodes_ > limits_.max_alias_nodes) {
      return std::unexpected(Error{
          fmt::format("aliases expand to more than {} nodes", limits_.max_alias_nodes), mark});
    }
    // The copy lands under the current stack, so its own height counts toward the depth limit.
    if (stack_.size() + a.height > limits_.max_depth) {
      return std::unexpected(
          Error{fmt::format("nesting deeper than {} levels", limits_.max_depth), mark});
    }
    // The copy gets no anchor, so an alias never redefines a name.
    add(Node(a.node), std::string(), a.size, a.height);
    return {};
  }

  bool has_root() const { return root_set_; }
  Node take_root() { return std::move(root_); }

 private:
  void add(Node node, std::string anchor, std::size_t size, std::uint32_t height) {
    // Anchor{node, ...} copies node while it is still an lvalue, so this must come before node is
    // moved into the tree below.
    if (!anchor.empty()) {
      // Later definitions of a name replace earlier ones, as YAML says.
      anchors_[anchor] = std::make_unique<Anchor>(Anchor{node, size, height});
    }
    if (stack_.empty()) {
      root_ = std::move(node);
      root_set_ = true;
      return;
    }
    Frame& parent = stack_.back();
    // Subtree sizes add up and heights take the maximum, giving each finished collection its size
    // and height.
    parent.size += size;
    if (height > parent.child_height) parent.child_height = height;
    parent.node.children.push_back(std::move(node));
  }

  const Limits& limits_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, std::unique_ptr<Anchor>> anchors_;
  std::size_t alias_nodes_ = 0;
  Node root_;
  bool root_set_ = false;
};

Error parser_error(const yaml_parser_t& p) {
  // A memory error carries no position.
  if (p.error == YAML_MEMORY_ERROR) return Error{"out of memory while parsing YAML", {}};
  std::string message = p.problem ? std::string(p.problem) : std::string("invalid YAML");
  if (p.context) {
    const Mark cm = to_mark(p.context_mark);
    message += fmt::format(" ({} at line {} column {})", p.context, cm.line, cm.column);
  }
  // The context, when libyaml gives one, goes into the message with its own position; the error
  // itself points at the problem mark.
  return Error{std::move(message), to_mark(p.problem_mark)};
}

}  // namespace

Result<Node> parse_document(std::string_view text, const Limits& limits) {
  ParserGuard guard;
  // A failed initialization is reported as out of memory.
  if (!guard.ok) return std::unexpected(Error{"out of memory while parsing YAML", {}});
  yaml_parser_t& parser = guard.parser;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // The encoding is fixed to UTF-8 rather than detected.
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);

  Builder builder(limits);
  int documents = 0;
  EventGuard ev;
  for (;;) {
    // The previous event is freed before libyaml fills the structure again.
    ev.reset();
    if (!yaml_parser_parse(&parser, &ev.event)) return std::unexpected(parser_error(parser));
    // Marked live only after a successful parse, so a failed one leaves nothing to free.
    ev.live = true;
    const yaml_event_t& e = ev.event;
    const Mark mark = to_mark(e.start_mark);
    switch (e.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        break;
      case YAML_STREAM_END_EVENT: {
        // An empty stream, with no document, yields a default Node.
        if (!builder.has_root()) return Node{};
        return builder.take_root();
      }
      case YAML_DOCUMENT_START_EVENT:
        // The second document is refused at its start, before any of its content is built.
        if (++documents > 1) return std::unexpected(Error{std::string(kMoreThanOneDocument), {}});
        break;
      case YAML_SCALAR_EVENT: {
        Node n;
        n.type = NodeType::Scalar;
        n.style = to_style(e.data.scalar.style);
        n.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        // A tag that merely restates the default (`!` on a quoted scalar) is not kept.
        std::string tag = as_text(e.data.scalar.tag);
        if (tag != "!") n.tag = std::move(tag);
        n.mark = mark;
        builder.scalar(std::move(n), as_text(e.data.scalar.anchor));
        break;
      }
      case YAML_SEQUENCE_START_EVENT: {
        Node n;
        n.type = NodeType::Sequence;
        n.tag = as_text(e.data.sequence_start.tag);
        n.mark = mark;
        if (auto st = builder.open(std::move(n), as_text(e.data.sequence_start.anchor)); !st) {
          return std::unexpected(std::move(st.error()));
        }
        break;
      }
      case YAML_MAPPING_START_EVENT: {
        Node n;
        n.type = NodeType::Mapping;
        n.tag = as_text(e.data.mapping_start.tag);
        n.mark = mark;
        if (auto st = builder.open(std::move(n), as_text(e.data.mapping_start.anchor)); !st) {
          return std::unexpected(std::move(st.error()));
        }
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        // libyaml pairs each end event with an earlier start, so a frame is open here.
        builder.close();
        break;
      case YAML_ALIAS_EVENT:
        if (auto st = builder.alias(as_text(e.data.alias.anchor), mark); !st) {
          return std::unexpected(std::move(st.error()));
        }
        break;
      case YAML_NO_EVENT:
        return std::unexpected(Error{"unexpected end of YAML input", mark});
    }
  }
}

}  // namespace qorra_core::yaml
