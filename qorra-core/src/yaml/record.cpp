// Scalar resolution and messages of the record reader.
#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "qorra_core/yaml/record.hpp"

namespace qorra_core::yaml {

namespace {

// Only these six spellings are booleans; yes, on and the like stay strings.
bool is_bool_text(std::string_view t, bool& value) {
  if (t == "true" || t == "True" || t == "TRUE") {
    value = true;
    return true;
  }
  if (t == "false" || t == "False" || t == "FALSE") {
    value = false;
    return true;
  }
  return false;
}

// YAML 1.2 core-schema integers: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+.
enum class IntShape { NotInt, Negative, Unsigned };

IntShape int_shape(std::string_view t, std::uint64_t& value, bool& overflow) {
  overflow = false;
  if (t.empty()) return IntShape::NotInt;
  int base = 10;
  bool negative = false;
  std::string_view digits = t;
  // The size check keeps a bare 0x or 0o out of this branch; it then fails the decimal digit
  // check. Prefixed forms take no sign, so -0x10 is not an integer.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o')) {
    base = t[1] == 'x' ? 16 : 8;
    digits = t.substr(2);
  } else if (t[0] == '-' || t[0] == '+') {
    negative = t[0] == '-';
    digits = t.substr(1);
  }
  if (digits.empty()) return IntShape::NotInt;
  for (char c : digits) {
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                    : base == 8 ? (c >= '0' && c <= '7')
                                : (c >= '0' && c <= '9');
    if (!ok) return IntShape::NotInt;
  }
  // The digits are already checked, so from_chars fails only by overflow, which leaves value
  // unchanged and sets the flag.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) overflow = true;
  // -0 counts as Unsigned with value 0; -5, or a negative too large for 64 bits, counts as
  // Negative.
  if (negative && (value != 0 || overflow)) return IntShape::Negative;
  return IntShape::Unsigned;
}

// The spellings of infinity and not-a-number read as floats.
bool is_special_float(std::string_view t) {
  // Only infinity takes a sign; -.nan is not a float.
  return t == ".inf" || t == ".Inf" || t == ".INF" || t == "-.inf" || t == "+.inf" || t == ".nan" || t == ".NaN" ||
         t == ".NAN";
}

// A leading sign, of the number or of its exponent.
bool is_sign(char c) { return c == '-' || c == '+'; }

// [-+]? digits with a '.' or an exponent (e or E, optionally signed), or both;
// no dot after the exponent, and a digit needed both before and after it.
bool is_decimal_float(std::string_view t) {
  // For example, 1.5, .5, 1. and 1e5 pass. 1e and e5 fail for a missing digit, 1e5.0 fails for a
  // dot after the exponent, and 12 fails for having neither.
  std::size_t i = 0;
  if (i < t.size() && is_sign(t[i])) ++i;
  bool digits = false, dot = false, exp = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !dot && !exp) {
      dot = true;
    } else if ((c == 'e' || c == 'E') && digits && !exp) {
      exp = true;
      if (i + 1 < t.size() && is_sign(t[i + 1])) ++i;
      // Digits are counted afresh, so the exponent needs one of its own.
      digits = false;
    } else {
      return false;
    }
  }
  return digits && (dot || exp);
}

// Whether a plain scalar reads as a float.
bool is_float_text(std::string_view t) { return is_special_float(t) || is_decimal_float(t); }

}  // namespace

bool Node::is_null() const {
  // Only plain scalars can be null; a quoted null is a string.
  return is_plain() && (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL");
}

std::string Error::to_string() const {
  if (mark.line == 0) return message;
  return fmt::format("{} at line {} column {}", message, mark.line, mark.column);
}

std::string Error::debug_string() const {
  // {:?} writes the message quoted and escaped.
  if (mark.line == 0) return fmt::format("Error {{ message: {:?} }}", message);
  return fmt::format("Error {{ message: {:?}, line: {}, column: {} }}", message, mark.line, mark.column);
}

// Order matters: an empty plain scalar is also null by is_null, and is named empty value first.
// Quoted scalars are always described as strings, so a quoted 12 is string "12".
std::string describe(const Node& node) {
  switch (node.type) {
    case NodeType::Sequence:
      return "sequence";
    case NodeType::Mapping:
      return "mapping";
    case NodeType::Scalar:
      break;
  }
  if (node.is_plain()) {
    if (node.text.empty()) return "empty value";
    if (node.is_null()) return "null";
    bool b = false;
    if (is_bool_text(node.text, b)) return fmt::format("boolean `{}`", node.text);
    std::uint64_t v = 0;
    bool overflow = false;
    // Negative and overflowing integers are still named integers.
    if (int_shape(node.text, v, overflow) != IntShape::NotInt) return fmt::format("integer `{}`", node.text);
    if (is_float_text(node.text)) return fmt::format("floating point `{}`", node.text);
  }
  return fmt::format("string {:?}", node.text);
}

Error invalid_type(const Node& node, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", describe(node), expected), node.mark};
}

Error invalid_value(const Node& node, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", describe(node), expected), node.mark};
}

Error unknown_variant(const Node& node, const std::string_view* texts, std::size_t count) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) {
    // Three variants a, b and c give `a`, `b` or `c`, preceded by "one of"; a single variant is
    // named alone.
    if (i) list += i + 1 == count ? " or " : ", ";
    list += fmt::format("`{}`", texts[i]);
  }
  return Error{fmt::format("unknown variant `{}`, expected {}{}", node.text, count > 1 ? "one of " : "", list),
               node.mark};
}

namespace detail {
Error duplicate_field(const Node& key) { return Error{fmt::format("duplicate field `{}`", key.text), key.mark}; }
Error missing_field(const Node& record, std::string_view key) {
  return Error{fmt::format("missing field `{}`", key), record.mark};
}
Error key_not_scalar(const Node& key) { return invalid_type(key, "field identifier"); }
}  // namespace detail

Status Reader<std::string>::read(const Node& node, std::string& out) {
  // Any scalar reads as its text, quoted or plain, so 12 or null becomes a string.
  if (!node.is_scalar()) return std::unexpected(invalid_type(node, "a string"));
  out = node.text;
  return {};
}

Status Reader<bool>::read(const Node& node, bool& out) {
  // Only plain scalars are accepted; a quoted true is a type error.
  if (node.is_plain() && is_bool_text(node.text, out)) return {};
  return std::unexpected(invalid_type(node, "a boolean"));
}

Status Reader<std::uint64_t>::read(const Node& node, std::uint64_t& out) {
  constexpr std::string_view kExpected = "a non-negative integer";
  if (!node.is_plain()) return std::unexpected(invalid_type(node, kExpected));
  bool overflow = false;
  switch (int_shape(node.text, out, overflow)) {
    case IntShape::NotInt:
      return std::unexpected(invalid_type(node, kExpected));
    case IntShape::Negative:
      // A negative integer has the right type but the wrong value, as does one past 64 bits.
      return std::unexpected(invalid_value(node, kExpected));
    case IntShape::Unsigned:
      if (overflow) return std::unexpected(invalid_value(node, "an integer that fits in 64 bits"));
      return {};
  }
  return {};
}

}  // namespace qorra_core::yaml
