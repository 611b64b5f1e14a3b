// A YAML document as a plain tree of nodes, read with hard limits.
//
// The tree keeps what record reading needs and a generic YAML library throws
// away: the raw text of every scalar (2.0 stays "2.0"), its style (so an empty
// plain value, a quoted "" and `~` stay distinct), every mapping entry in
// document order (so repeated keys can be reported) and the position of every
// node for error messages.
//
// Aliases are expanded into copies while parsing. Both the number of nodes that
// alias expansion may add and the nesting depth are capped, so a hostile
// document (exponential alias chains, thousands of nested brackets) fails
// quickly with an Error instead of exhausting memory or the stack.
//
// Ownership: a Node owns its children. Parsing has no shared state and may run
// on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qorra_core::yaml {

// A position in the document, 1-based. Line 0 means no position is known.
struct Mark {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// A failure of parsing or of record reading: a message and, where known, the
// position it refers to.
struct Error {
  std::string message;
  Mark mark;

  // "<message> at line L column C", or the message alone without a position.
  std::string to_string() const;
  // Error { message: "...", line: L, column: C } (position omitted when unknown).
  std::string debug_string() const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

enum class NodeType : std::uint8_t { Scalar, Sequence, Mapping };
enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Node {
  NodeType type = NodeType::Scalar;
  ScalarStyle style = ScalarStyle::Plain;
  // Scalar: the value after YAML's own unescaping and folding, never converted.
  std::string text;
  // An explicit tag as written ("!!str", "!custom"); empty when none.
  std::string tag;
  // Sequence: the items. Mapping: keys and values alternating (key, value, key, ...).
  std::vector<Node> children;
  Mark mark;

  bool is_scalar() const { return type == NodeType::Scalar; }
  bool is_sequence() const { return type == NodeType::Sequence; }
  bool is_mapping() const { return type == NodeType::Mapping; }
  // An untagged plain scalar: the only kind YAML resolves to null, booleans or numbers.
  bool is_plain() const { return type == NodeType::Scalar && style == ScalarStyle::Plain && tag.empty(); }
  // Nothing at all was written (a key followed by nothing, or an empty document).
  bool is_empty_value() const { return is_plain() && text.empty(); }
  // Empty, `~`, null, Null or NULL.
  bool is_null() const;
  std::size_t entry_count() const { return is_mapping() ? children.size() / 2 : 0; }
  const Node& key_at(std::size_t i) const { return children[2 * i]; }
  const Node& value_at(std::size_t i) const { return children[2 * i + 1]; }
};

struct Limits {
  // Deepest nesting of sequences and mappings, aliases included.
  std::uint32_t max_depth = 128;
  // Nodes that alias expansion may add to the document in total.
  std::size_t max_alias_nodes = 10000;
};

// Parses a text that holds at most one YAML document. A text with no document
// (empty, or only comments and white space) and a document with no content both
// give an empty plain scalar. A second document is an error.
Result<Node> parse_document(std::string_view text, const Limits& limits = {});

}  // namespace qorra_core::yaml
