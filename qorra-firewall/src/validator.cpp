#include "qorra_firewall/validator.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "qorra_core/logging.hpp"
#include "identifier_chars.hpp"
#include "stdlib_modules.hpp"
#include "text.hpp"

namespace qorra_firewall {

namespace {

constexpr std::string_view kLogTarget = "qorra_firewall::validator";

void decode(std::string_view s, std::u32string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(text::next_scalar(s, i));
}

// min(edit distance of a and b, cap), in time linear in the texts' length
// for a fixed cap: every cell further than cap - 1 from the diagonal is at
// least cap, so only that band of the table is filled, and the work stops as
// soon as a whole row of the band has reached cap (rows never get cheaper).
// `row` is scratch space reused between calls. Capping keeps a metric, so the
// BK-tree's pruning stays sound with capped keys.
std::size_t banded_distance(std::u32string_view a, std::u32string_view b, std::size_t cap,
                            std::vector<std::size_t>& row) {
  // A common prefix or suffix costs nothing and changes nothing.
  while (!a.empty() && !b.empty() && a.front() == b.front()) {
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  while (!a.empty() && !b.empty() && a.back() == b.back()) {
    a.remove_suffix(1);
    b.remove_suffix(1);
  }
  if (a.size() > b.size()) std::swap(a, b);  // a is the shorter
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  cap = std::min(cap, m + 1);  // the distance never exceeds m
  if (cap == 0) return 0;
  if (m - n >= cap) return cap;
  if (n == 0) return m;
  const std::size_t band = cap - 1;
  row.assign(m + 1, cap);
  for (std::size_t j = 0; j <= std::min(m, band); ++j) row[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    const std::size_t lo = i > band ? i - band : 0;
    const std::size_t hi = std::min(m, i + band);
    std::size_t diagonal;
    std::size_t left;
    std::size_t row_min;
    std::size_t j;
    if (lo == 0) {
      diagonal = row[0];
      row[0] = i;
      left = row_min = i;
      j = 1;
    } else {
      diagonal = row[lo - 1];  // the previous row's first cell in its band
      left = row_min = cap;
      j = lo;
    }
    const char32_t ai = a[i - 1];
    for (; j <= hi; ++j) {
      const std::size_t above = row[j];
      std::size_t v = std::min({diagonal + (ai == b[j - 1] ? 0 : 1), above + 1, left + 1});
      if (v > cap) v = cap;
      diagonal = above;
      row[j] = left = v;
      row_min = std::min(row_min, v);
    }
    if (row_min >= cap) return cap;
  }
  return std::min(row[m], cap);
}

// As banded_distance, trying narrow bands first: the work is in proportion to
// the band, and a pair is mostly either close (a narrow band finds its
// distance) or far apart (a band's rows reach its cap within a few rows).
std::size_t distance_u32(std::u32string_view a, std::u32string_view b, std::size_t cap,
                         std::vector<std::size_t>& row) {
  for (std::size_t narrow = 8; narrow < cap && narrow < std::max(a.size(), b.size()); narrow *= 2) {
    const std::size_t d = banded_distance(a, b, narrow, row);
    if (d < narrow) return d;
  }
  return banded_distance(a, b, cap, row);
}

// A dot-separated part of a module name: an identifier as the interpreter
// reads one (keywords included), or identifier characters joined by single
// '-', as distribution names are written ("python-dateutil").
bool is_name_part(std::string_view part) {
  bool first = true;
  bool after_dash = true;
  for (std::size_t i = 0; i < part.size();) {
    if (part[i] == '-') {
      if (after_dash) return false;
      after_dash = true;
      ++i;
      continue;
    }
    const auto b = static_cast<unsigned char>(part[i]);
    if (b < 0x80) {  // the usual case, without a table search
      const bool letter = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_';
      if (!(letter || (!first && b >= '0' && b <= '9'))) return false;
      ++i;
    } else {
      const char32_t c = text::next_scalar(part, i);
      if (!(first ? text::is_identifier_start(c) : text::is_identifier_continue(c))) return false;
    }
    first = after_dash = false;
  }
  return !after_dash;
}

// Why `text` names no module, or null. The empty text and relative imports
// (leading dots, as in ".models" or "..") are not malformed; white space, a
// control character, an empty part between dots, or a part that is no
// identifier ("system#", "x;y", a zero-width space) are.
const char* malformed_name_reason(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b > 0x20 && b < 0x7F) {  // printable ASCII: the usual case
      ++i;
      continue;
    }
    if (text::leading_space_len(text.substr(i)) != 0) return "contains white space";
    const bool c1 = b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (b < 0x20 || b == 0x7F || c1) return "contains a control character";
    ++i;
  }
  const std::size_t first = text.find_first_not_of('.');
  if (first == std::string_view::npos) return nullptr;  // "", ".", "..": relative
  std::string_view rest = text.substr(first);
  if (rest.back() == '.' || rest.find("..") != std::string_view::npos) return "has an empty part";
  for (;;) {
    const std::size_t dot = rest.find('.');
    if (!is_name_part(rest.substr(0, dot))) return "has a part that is not an identifier";
    if (dot == std::string_view::npos) return nullptr;
    rest.remove_prefix(dot + 1);
  }
}

std::string_view top_level(std::string_view text) {
  const std::size_t dot = text.find('.');
  return dot == std::string_view::npos ? text : text.substr(0, dot);
}

}  // namespace

std::size_t levenshtein_distance(std::string_view a, std::string_view b) {
  return levenshtein_distance_capped(a, b, SIZE_MAX);
}

std::size_t levenshtein_distance_capped(std::string_view a, std::string_view b, std::size_t cap) {
  std::u32string ua, ub;
  decode(a, ua);
  decode(b, ub);
  std::vector<std::size_t> row;
  return distance_u32(ua, ub, cap, row);
}

// ---- PatternTrie -----------------------------------------------------------

PatternTrie::PatternTrie() : nodes_(1) {}

void PatternTrie::insert(const BlockedPattern& pattern) {
  std::uint32_t at = 0;
  for (const char ch : pattern.pattern) {
    const auto c = static_cast<unsigned char>(ch);
    auto& children = nodes_[at].children;
    auto it = std::find_if(children.begin(), children.end(), [c](const auto& e) { return e.first == c; });
    if (it != children.end()) {
      at = it->second;
      continue;
    }
    const auto child = static_cast<std::uint32_t>(nodes_.size());
    nodes_[at].children.emplace_back(c, child);
    nodes_.emplace_back();
    at = child;
  }
  Node& node = nodes_[at];
  node.is_prefix_match = pattern.is_prefix_match;
  if (node.pattern >= 0) {
    patterns_[static_cast<std::size_t>(node.pattern)] = pattern;
  } else {
    node.pattern = static_cast<std::int32_t>(patterns_.size());
    patterns_.push_back(pattern);
  }
}

const BlockedPattern* PatternTrie::match(std::string_view text) const {
  const Node* node = &nodes_[0];
  const Node* remembered = nullptr;
  bool consumed_all = true;
  for (const char ch : text) {
    if (node->is_prefix_match && node->pattern >= 0) remembered = node;
    const auto c = static_cast<unsigned char>(ch);
    const Node* next = nullptr;
    for (const auto& [key, child] : node->children) {
      if (key == c) {
        next = &nodes_[child];
        break;
      }
    }
    if (!next) {
      consumed_all = false;
      break;
    }
    node = next;
  }
  if (consumed_all && node->pattern >= 0) return &patterns_[static_cast<std::size_t>(node->pattern)];
  if (remembered) return &patterns_[static_cast<std::size_t>(remembered->pattern)];
  return nullptr;
}

// ---- BkTree ----------------------------------------------------------------

void BkTree::insert(std::string_view word) {
  if (word.empty()) return;
  Node fresh;
  fresh.word = std::string(word);
  decode(word, fresh.chars);
  if (nodes_.empty()) {
    nodes_.push_back(std::move(fresh));
    return;
  }
  std::vector<std::size_t> row;
  std::uint32_t at = 0;
  for (;;) {
    const std::size_t d = distance_u32(nodes_[at].chars, fresh.chars, key_cap_, row);
    if (d == 0) return;
    auto& children = nodes_[at].children;
    auto it = std::lower_bound(children.begin(), children.end(), d,
                               [](const auto& e, std::size_t key) { return e.first < key; });
    if (it != children.end() && it->first == d) {
      at = it->second;
      continue;
    }
    const auto child = static_cast<std::uint32_t>(nodes_.size());
    children.insert(it, {d, child});
    nodes_.push_back(std::move(fresh));
    return;
  }
}

template <class Visit>
void BkTree::walk(const std::u32string& target, std::size_t max_distance, Visit&& visit) const {
  if (nodes_.empty()) return;
  // Distances up to max_distance must be exact to pick the closest word; the
  // window over the (capped) keys uses the distance capped like the keys.
  const std::size_t exact_below = max_distance == SIZE_MAX ? SIZE_MAX : std::max(key_cap_, max_distance + 1);
  std::vector<std::size_t> row;
  std::vector<std::uint32_t> stack{0};
  while (!stack.empty()) {
    const Node& node = nodes_[stack.back()];
    stack.pop_back();
    const std::size_t exact = distance_u32(node.chars, target, exact_below, row);
    if (!visit(node, exact)) return;
    const std::size_t d = std::min(exact, key_cap_);
    const std::size_t lo = d > max_distance ? d - max_distance : 0;
    const std::size_t hi = d > SIZE_MAX - max_distance ? SIZE_MAX : d + max_distance;
    for (const auto& [key, child] : node.children) {
      if (key >= lo && key <= hi) stack.push_back(child);
    }
  }
}

std::optional<BkTree::Match> BkTree::closest(std::string_view target, std::size_t max_distance,
                                             const std::function<bool(std::string_view)>& skip) const {
  std::u32string chars;
  decode(target, chars);
  std::optional<Match> best;
  walk(chars, max_distance, [&](const Node& node, std::size_t d) {
    if (d > max_distance || (skip && skip(node.word))) return true;
    if (!best || d < best->distance) best = Match{node.word, d};
    return d != 0;
  });
  return best;
}

std::vector<std::string_view> BkTree::search_order(std::string_view target, std::size_t max_distance) const {
  std::u32string chars;
  decode(target, chars);
  std::vector<std::string_view> order;
  walk(chars, max_distance, [&](const Node& node, std::size_t) {
    order.push_back(node.word);
    return true;
  });
  return order;
}

std::size_t BkTree::key_cap_for(std::size_t max_distance) {
  return max_distance >= SIZE_MAX - kMinKeyCap ? SIZE_MAX : std::max(kMinKeyCap, max_distance + 1);
}

// ---- ImportValidator -------------------------------------------------------

namespace {

// The policy's max_edit_distance, at most kMaxTypoDistance: a comparison costs
// time in proportion to the distance searched for, so an absurd setting in a
// hostile policy must not make long names cost their length squared.
std::size_t search_distance(const Policy& policy) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(policy.typo_detection.max_edit_distance,
                                                          ImportValidator::kMaxTypoDistance));
}

}  // namespace

InternalLookupSettings internal_lookup_settings(const std::filesystem::path& project_root,
                                                const policy::AtlasConfig& atlas) {
  const std::filesystem::path db(atlas.db_path);
  const std::filesystem::path resolved = db.is_absolute() ? db : project_root / ".qorra" / db;
  std::filesystem::path project = resolved.parent_path().parent_path();
  if (project.empty()) project = ".";
  return InternalLookupSettings{std::move(project), std::chrono::seconds(atlas.cache_ttl), atlas.fail_open};
}

ImportValidator::ImportValidator(const Policy& policy, std::shared_ptr<InternalImportLookup> lookup)
    : internal_prefixes_(policy.internal_prefixes),
      known_names_(BkTree::key_cap_for(search_distance(policy))),
      lookup_(std::move(lookup)),
      max_edit_distance_(search_distance(policy)),
      typo_detection_(policy.typo_detection.enabled) {
  // Standard library: the comment and blank-line rules keep the list editable by hand.
  std::string_view list = stdlib_modules_text();
  while (!list.empty()) {
    const std::size_t nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    stdlib_.emplace(text::trim(line));
  }

  for (const std::string& entry : policy.allowed_packages) allowed_.insert(normalize_package_name(entry));

  for (const BlockedPattern& p : policy.blocked_patterns) trie_.insert(p);

  std::vector<std::string_view> names(allowed_.begin(), allowed_.end());
  std::sort(names.begin(), names.end());
  for (std::string_view name : names) known_names_.insert(name);
  for (const KnownTypo& group : policy.typo_detection.known_typos) {
    for (const std::string& typo : group.typos) {
      if (typo.empty()) continue;
      known_typos_.insert_or_assign(typo, group.actual);
      known_names_.insert(typo);
    }
  }
}

std::expected<ValidationOutcome, FirewallError> ImportValidator::validate(std::string_view text) const {
  if (const BlockedPattern* p = trie_.match(text)) {
    return ValidationOutcome::blocked(FirewallError::blocked_pattern(std::string(text), p->pattern, p->reason));
  }

  // 'os.system ', 'os..system' or 'os.system#' is no module at all: never let
  // it through (nor past a pattern for the well-formed name) by looking like
  // another.
  if (const char* why = malformed_name_reason(text)) {
    return ValidationOutcome::blocked(FirewallError::malformed_name(std::string(text), why));
  }

  const std::string_view top = top_level(text);
  if (stdlib_.contains(top)) return ValidationOutcome::allowed();

  if (allowed_.contains(top)) return ValidationOutcome::allowed();
  if (top.size() < text.size()) {
    // Dotted allow-list entries cover their module and its submodules.
    for (std::size_t dot = text.find('.', top.size() + 1); dot != std::string_view::npos;
         dot = text.find('.', dot + 1)) {
      if (allowed_.contains(text.substr(0, dot))) return ValidationOutcome::allowed();
    }
    if (allowed_.contains(text)) return ValidationOutcome::allowed();
  }

  for (const std::string& prefix : internal_prefixes_) {
    if (!text.starts_with(prefix)) continue;
    if (!lookup_) return ValidationOutcome::unknown();
    auto answer = lookup_->check_internal_import(text);
    if (!answer) {
      QORRA_WARN(kLogTarget, fmt::format("Atlas validation failed for {}: {}", text, answer.error().to_string()));
    }
    return answer;
  }

  // An empty top-level name (a relative import) has no package to resemble,
  // and a known package is never a misspelling of itself (but may still be one
  // of another package).
  if (typo_detection_ && !known_names_.empty() && !top.empty()) {
    const auto intended_of = [this](std::string_view word) -> std::string_view {
      auto it = known_typos_.find(word);
      return it != known_typos_.end() ? std::string_view(it->second) : word;
    };
    const auto is_itself = [&](std::string_view word) { return intended_of(word) == top; };
    if (auto match = known_names_.closest(top, max_edit_distance_, is_itself)) {
      return ValidationOutcome::typosquat(std::string(intended_of(match->word)), match->distance);
    }
  }
  return ValidationOutcome::unknown();
}

}  // namespace qorra_firewall
