// The directive filter: parsing of filter texts and the per-target and
// per-span decisions.
//
// Grammar of one directive (surrounding blanks ignored):
//   level                       a bare level: every target
//   target=level                the target and its descendants
//   target[span{field=regex,...}]=level    (target, span name, fields optional)
// Levels: trace, debug, info, warn, error, off (any case).
#include <algorithm>
#include <cctype>
#include <tuple>

#include <fmt/format.h>

#include "logging_internal.hpp"

namespace qorra_core::logging::detail {
namespace {

// Strips leading and trailing whitespace as isspace judges it. The unsigned char cast keeps bytes
// above 0x7F from reaching isspace as negative values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Names may hold any character except whitespace and the grammar's structural characters, so '::',
// '.', and '-' are all allowed in targets and span names.
bool is_name_char(char c) {
  return !std::isspace(static_cast<unsigned char>(c)) && c != '[' && c != ']' && c != '{' && c != '}' &&
         c != '=' && c != ',' && c != '"';
}

bool is_valid_name(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_name_char); }

// Field names are stricter than targets: only letters, digits, '_' and '.', so 'a-b' fails here
// though it would pass as a target.
bool is_valid_field_name(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
  });
}

// Every comma separates directives, also inside brackets and braces, so a
// span directive names at most one field.
std::vector<std::string_view> split_directives(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ',') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // An empty text or a trailing comma yields an empty piece; parse_filter trims and skips such
  // pieces.
  out.push_back(text.substr(start));
  return out;
}

// Splits a field list at commas at brace depth zero.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> out;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{') ++depth;
    // A stray '}' at depth zero is ignored rather than driving depth negative, so it cannot hide
    // later commas.
    if (c == '}' && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

// With no '=', the whole text is the name and the field only has to be present. Otherwise
// everything after the first '=' is the pattern, untrimmed: 'id= 7' needs a leading space, and
// 'id=' matches only an empty value.
std::optional<FieldMatch> parse_field(std::string_view text, std::string& error) {
  text = trim(text);
  FieldMatch m;
  const auto eq = text.find('=');
  const std::string_view name = trim(text.substr(0, eq));
  if (!is_valid_field_name(name)) {
    error = fmt::format("invalid field name '{}'", name);
    return std::nullopt;
  }
  m.name = std::string(name);
  if (eq != std::string_view::npos) {
    m.pattern_text = std::string(text.substr(eq + 1));
    try {
      // The pattern is compiled once here so span_matches can reuse it. A bad pattern such as '('
      // throws regex_error, which becomes the error text and a failed parse.
      m.pattern.emplace(m.pattern_text, std::regex::ECMAScript | std::regex::optimize);
    } catch (const std::regex_error& e) {
      error = fmt::format("invalid pattern '{}' for field '{}': {}", m.pattern_text, m.name, e.what());
      return std::nullopt;
    }
  }
  return m;
}

// Parses the inside of `[...]`: `name`, `name{fields}` or `{fields}`.
bool parse_span_spec(std::string_view spec, SpanDirective& d, std::string& error) {
  // Messages from here omit the directive; parse_directive appends it.
  spec = trim(spec);
  if (spec.empty()) {
    error = "empty span filter '[]'";
    return false;
  }
  // The name runs up to the first '{'. '[{id}]' gives an empty name, which matches any span.
  const auto brace = spec.find('{');
  const std::string_view name = trim(spec.substr(0, brace));
  if (!name.empty() && !is_valid_name(name)) {
    error = fmt::format("invalid span name '{}'", name);
    return false;
  }
  d.span_name = std::string(name);
  if (brace == std::string_view::npos) return true;
  // The field list must close the spec, so text after '}' such as 'a{x}b' is rejected.
  if (spec.back() != '}') {
    error = fmt::format("unclosed field list in '[{}]'", spec);
    return false;
  }
  // Drops the '{' and the final '}': for 'req{id=7}', brace is 3 and size 9, so this is substr(4,
  // 4), giving 'id=7'.
  const std::string_view body = spec.substr(brace + 1, spec.size() - brace - 2);
  if (trim(body).empty()) {
    error = fmt::format("empty field list in '[{}]'", spec);
    return false;
  }
  for (const auto piece : split_fields(body)) {
    auto f = parse_field(piece, error);
    if (!f) return false;
    d.fields.push_back(std::move(*f));
  }
  return true;
}

// Holds one parsed directive; is_span says which of stat and span is filled, and the other stays
// default.
struct ParsedDirective {
  bool is_span = false;
  StaticDirective stat;
  SpanDirective span;
};

std::optional<ParsedDirective> parse_directive(std::string_view piece, std::string& error) {
  ParsedDirective out;
  // The level sits after the last '=' outside brackets; '=' inside a span
  // filter belongs to a field.
  std::size_t eq = std::string_view::npos;
  int depth = 0;
  // For 'app[s{x=1}]=debug' the '=' inside the braces is skipped at depth 2, so eq lands on the
  // '=' before 'debug'.
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c == '[' || c == '{') ++depth;
    if ((c == ']' || c == '}') && depth > 0) --depth;
    if (c == '=' && depth == 0) eq = i;
  }
  if (eq == std::string_view::npos) {
    // Only a level may stand alone: a bare word such as "verbose" is far more
    // likely a mistyped level than a target, and must not parse.
    const auto bare = parse_level(piece);
    if (!bare) {
      error = fmt::format("invalid directive '{}': expected a level or target=level", piece);
      return std::nullopt;
    }
    // A bare level keeps an empty target with zero segments, so it matches every target but ranks
    // below any named one.
    out.stat.level = *bare;
    return out;
  }
  const std::string_view lhs = trim(piece.substr(0, eq));
  const std::string_view level_text = trim(piece.substr(eq + 1));
  const auto parsed = parse_level(level_text);
  if (!parsed) {
    error = fmt::format("invalid level '{}' in directive '{}'", level_text, piece);
    return std::nullopt;
  }
  const int level = *parsed;
  // Reached only after the level parsed, so '=info' fails here while '=loud' reports the bad level
  // instead.
  if (lhs.empty()) {
    error = fmt::format("missing target in directive '{}'", piece);
    return std::nullopt;
  }

  // 'a::b[req]=info' gives target 'a::b' and span name 'req'. '[req]=info' leaves the target
  // empty, matching spans of any target.
  const auto open = lhs.find('[');
  const std::string_view target = trim(lhs.substr(0, open));
  if (!target.empty() && !is_valid_name(target)) {
    error = fmt::format("invalid target '{}' in directive '{}'", target, piece);
    return std::nullopt;
  }
  if (open == std::string_view::npos) {
    out.stat.target = std::string(target);
    out.stat.segments = target_segments(target);
    out.stat.level = level;
    return out;
  }
  // The span spec must end the left side; the substr below then drops both brackets.
  if (lhs.back() != ']') {
    error = fmt::format("unclosed span filter in directive '{}'", piece);
    return std::nullopt;
  }
  out.is_span = true;
  out.span.target = std::string(target);
  out.span.segments = target_segments(target);
  out.span.level = level;
  if (!parse_span_spec(lhs.substr(open + 1, lhs.size() - open - 2), out.span, error)) {
    // Prefixes the span-spec error with the directive it came from.
    error = fmt::format("{} in directive '{}'", error, piece);
    return std::nullopt;
  }
  return out;
}

// The display text of a field value, which span field patterns match against.
std::string value_text(const FieldValue& v) {
  // Text values are used as stored; other types go through append_to, so patterns match whatever
  // text that writes.
  switch (v.type()) {
    case FieldValue::Type::Text:
    case FieldValue::Type::DebugText: return std::string(v.as_text());
    default: {
      std::string s;
      v.append_to(s);
      return s;
    }
  }
}

// All conditions must hold: target prefix by whole segments, exact span name, and each wanted
// field present (the first field of that name) with its pattern matching the whole value. Extra
// fields on the span are ignored.
bool span_matches(const SpanDirective& d, std::string_view target, std::string_view name,
                  std::initializer_list<Field> fields) {
  if (!d.target.empty() && !target_has_prefix(target, d.target)) return false;
  if (!d.span_name.empty() && d.span_name != name) return false;
  for (const auto& want : d.fields) {
    const auto it = std::ranges::find_if(fields, [&](const Field& f) { return f.name == want.name; });
    if (it == fields.end()) return false;
    if (want.pattern && !std::regex_match(value_text(it->value), *want.pattern)) return false;
  }
  return true;
}

}  // namespace

std::optional<int> parse_level(std::string_view text) {
  // The array index is the level number, from trace 0 to off 5, so a lower number is more verbose.
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i < 6; ++i) {
    const auto name = kNames[i];
    if (text.size() == name.size() &&
        std::ranges::equal(text, name, [](char a, char b) {
          // Only the input is lowered, since the names are already lower case; 'WARN' gives 3.
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return i;
    }
  }
  return std::nullopt;
}

int target_segments(std::string_view target) {
  if (target.empty()) return 0;
  int n = 1;
  // Counts '::' separators, stepping past each by two: 'a::b::c' finds two, giving 3.
  for (std::size_t pos = target.find("::"); pos != std::string_view::npos; pos = target.find("::", pos + 2)) ++n;
  return n;
}

bool target_has_prefix(std::string_view target, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  // The match must end at a segment boundary: prefix 'app' matches 'app' and 'app::db' but not
  // 'apple'.
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

int Filter::max_level() const {
  int best = kOff;
  // Takes the minimum because lower levels are more verbose; an empty filter stays at kOff.
  for (const auto& d : statics) best = std::min(best, d.level);
  for (const auto& d : spans) best = std::min(best, d.level);
  return best;
}

int Filter::static_level(std::string_view target) const {
  int level = kOff;
  int best_segments = -1;
  // Later directives win ties, so "info,debug" means debug.
  for (const auto& d : statics) {
    // A deeper matching prefix always replaces a shallower one, whatever its position:
    // 'app::db=debug,info' gives debug for app::db::pool.
    if (d.segments >= best_segments && target_has_prefix(target, d.target)) {
      best_segments = d.segments;
      level = d.level;
    }
  }
  return level;
}

int Filter::span_level(std::string_view target, std::string_view name, std::initializer_list<Field> fields) const {
  int level = kOff;
  // Specificity: target depth, then a named span, then the number of fields.
  std::tuple<int, int, std::size_t> best{-1, -1, 0};
  for (const auto& d : spans) {
    const std::tuple<int, int, std::size_t> rank{d.segments, d.span_name.empty() ? 0 : 1, d.fields.size()};
    // The rank test runs first so regex matching runs only for directives that could win.
    if (rank >= best && span_matches(d, target, name, fields)) {
      best = rank;
      level = d.level;
    }
  }
  return level;
}

std::optional<Filter> parse_filter(std::string_view text, bool strict, std::string* error) {
  Filter filter;
  // Directives are kept in text order, which the tie rules of static_level and span_level depend
  // on.
  for (const auto raw : split_directives(text)) {
    const std::string_view piece = trim(raw);
    if (piece.empty()) continue;
    std::string why;
    auto d = parse_directive(piece, why);
    if (!d) {
      if (strict) {
        // Only the first failure is reported; later directives are never parsed.
        if (error) *error = std::move(why);
        return std::nullopt;
      }
      continue;
    }
    if (d->is_span) {
      filter.spans.push_back(std::move(d->span));
    } else {
      filter.statics.push_back(std::move(d->stat));
    }
  }
  return filter;
}

}  // namespace qorra_core::logging::detail
