// Reading YAML nodes into typed records, driven by record descriptions.
//
// Value forms (Reader<T>):
//   std::string            any scalar, as written; an empty value is the empty text
//   bool                   true/True/TRUE/false/False/FALSE, plain only
//   std::uint64_t          a plain non-negative integer (decimal, 0x hex or 0o octal)
//   std::optional<T>       none for an empty value, `~`, null, Null, NULL; else T
//   std::vector<T>         a sequence (block or flow); an empty value is the empty list
//   enumerations           the exact texts of EnumTexts<E>, case-sensitive
//   records                a mapping read by a RecordSpec; an empty value gives the
//                          record's per-key defaults (what T{} holds)
//
// Records: keys are matched exactly; unlisted keys are skipped with their value;
// a listed key written twice is an error naming it; after the last entry the
// first missing required key (in declaration order) is an error naming it.
// Anything else in a place that wants a record is an error naming the record
// ("struct Name"). Every failure stops the reading: nothing partial is returned.
//
// To read your own types: specialise EnumTexts<E> for an enumeration, and
// Reader<T> for a record, usually by returning spec.read(node, out) of a
// function-local static RecordSpec<T>.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qorra_core/yaml/node.hpp"

namespace qorra_core::yaml {

// How a found node is named in messages: "sequence", "mapping", "null",
// "empty value", "boolean `true`", "integer `5`", "string \"abc\"", ...
std::string describe(const Node& node);
// "invalid type: <found>, expected <expected>" at the node.
Error invalid_type(const Node& node, std::string_view expected);
// "invalid value: <found>, expected <expected>" at the node.
Error invalid_value(const Node& node, std::string_view expected);

template <class T>
struct Reader;  // static Status read(const Node& node, T& out);

template <>
struct Reader<std::string> {
  static Status read(const Node& node, std::string& out);
};
template <>
struct Reader<bool> {
  static Status read(const Node& node, bool& out);
};
template <>
struct Reader<std::uint64_t> {
  static Status read(const Node& node, std::uint64_t& out);
};

template <class T>
struct Reader<std::optional<T>> {
  static Status read(const Node& node, std::optional<T>& out) {
    if (node.is_null()) {
      out.reset();
      return {};
    }
    T value{};
    if (auto st = Reader<T>::read(node, value); !st) return st;
    out = std::move(value);
    return {};
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Status read(const Node& node, std::vector<T>& out) {
    out.clear();
    if (node.is_empty_value()) return {};
    if (!node.is_sequence()) return std::unexpected(invalid_type(node, "a sequence"));
    out.reserve(node.children.size());
    for (const Node& item : node.children) {
      T value{};
      if (auto st = Reader<T>::read(item, value); !st) return st;
      out.push_back(std::move(value));
    }
    return {};
  }
};

// Specialise with `static constexpr std::array<std::pair<std::string_view, E>, N> values`
// (the accepted texts, in the order messages list them).
template <class E>
struct EnumTexts;

// "unknown variant `x`, expected one of `a`, `b`" for a text outside `texts`.
Error unknown_variant(const Node& node, const std::string_view* texts, std::size_t count);

template <class E>
  requires std::is_enum_v<E>
struct Reader<E> {
  static Status read(const Node& node, E& out) {
    constexpr auto& values = EnumTexts<E>::values;
    if (!node.is_scalar()) return std::unexpected(invalid_type(node, "a variant name"));
    for (const auto& [text, value] : values) {
      if (node.text == text) {
        out = value;
        return {};
      }
    }
    std::array<std::string_view, values.size()> texts{};
    for (std::size_t i = 0; i < values.size(); ++i) texts[i] = values[i].first;
    return std::unexpected(unknown_variant(node, texts.data(), texts.size()));
  }
};

namespace detail {
Error duplicate_field(const Node& key);
Error missing_field(const Node& record, std::string_view key);
Error key_not_scalar(const Node& key);
}  // namespace detail

// The description of one record type: its name and its keys in declaration order.
template <class T>
class RecordSpec {
 public:
  explicit RecordSpec(std::string_view name) : expected_(std::string("struct ") + std::string(name)) {}

  // An optional key: when absent the member keeps what T{} gives it.
  template <class F>
  RecordSpec& field(std::string_view key, F T::*member) {
    return add(key, member, false);
  }
  // A key that must be present.
  template <class F>
  RecordSpec& required(std::string_view key, F T::*member) {
    return add(key, member, true);
  }

  // Reads `node` into `out`, starting from T{}. `out` is unspecified after a failure.
  Status read(const Node& node, T& out) const {
    out = T{};
    if (!node.is_empty_value() && !node.is_mapping()) return std::unexpected(invalid_type(node, expected_));
    std::vector<bool> seen(fields_.size(), false);
    for (std::size_t i = 0; i < node.entry_count(); ++i) {
      const Node& key = node.key_at(i);
      if (!key.is_scalar()) return std::unexpected(detail::key_not_scalar(key));
      std::size_t f = 0;
      while (f < fields_.size() && fields_[f].key != key.text) ++f;
      if (f == fields_.size()) continue;  // not ours: skipped with its value
      if (seen[f]) return std::unexpected(detail::duplicate_field(key));
      seen[f] = true;
      if (auto st = fields_[f].read(node.value_at(i), out); !st) return st;
    }
    for (std::size_t f = 0; f < fields_.size(); ++f) {
      if (fields_[f].required && !seen[f]) return std::unexpected(detail::missing_field(node, fields_[f].key));
    }
    return {};
  }

  const std::string& expected_name() const { return expected_; }

 private:
  struct FieldSpec {
    std::string key;
    bool required;
    std::function<Status(const Node&, T&)> read;
  };

  template <class F>
  RecordSpec& add(std::string_view key, F T::*member, bool required) {
    fields_.push_back(FieldSpec{std::string(key), required,
                                [member](const Node& n, T& obj) { return Reader<F>::read(n, obj.*member); }});
    return *this;
  }

  std::string expected_;
  std::vector<FieldSpec> fields_;
};

// Parses `text` as one document and reads its root as a T.
template <class T>
Result<T> read_document(std::string_view text, const Limits& limits = {}) {
  auto root = parse_document(text, limits);
  if (!root) return std::unexpected(std::move(root.error()));
  T out{};
  if (auto st = Reader<T>::read(*root, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace qorra_core::yaml
