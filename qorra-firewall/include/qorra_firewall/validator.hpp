// The import validator: decides for one import path (a dotted module text such
// as "os.path") whether it is allowed, blocked by a policy pattern, a probable
// typosquat of a known package, or unknown.
//
// Decision order for a text, first decisive step wins:
//   1. blocked patterns (longest prefix pattern on the way, or an exact match
//      of the whole text, which beats shorter prefix patterns);
//      then a malformed name (white space, a control character, an empty
//      dotted part, a part that is neither an identifier nor identifier
//      characters joined by '-'; leading dots of relative imports aside) is
//      blocked with a MalformedName error;
//   2. the standard library, by top-level name ("os.path" is "os");
//   3. the allow list, by top-level name, or by any dotted entry that is the
//      whole text or a leading run of its segments ("os.path" allows
//      "os.path.join");
//   4. internal prefixes: the internal lookup's answer, Unknown without one;
//   5. typosquat search on the top-level name, skipped for an empty top-level
//      name (relative imports) and for a name that is itself a known package;
//   6. Unknown.
//
// Built once from a Policy and read-only afterwards; `validate` is const and
// may be called from any thread as long as the attached lookup (if any) allows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qorra_firewall/error.hpp"
#include "qorra_firewall/internal_lookup.hpp"
#include "qorra_firewall/outcome.hpp"
#include "qorra_firewall/policy.hpp"

namespace qorra_firewall {

// Edit distance counted in Unicode scalar values (insert, delete, substitute
// cost 1; no transpositions).
std::size_t levenshtein_distance(std::string_view a, std::string_view b);

// min(levenshtein_distance(a, b), cap), in time linear in the texts' length
// for a fixed cap (O(cap * length)).
std::size_t levenshtein_distance_capped(std::string_view a, std::string_view b, std::size_t cap);

namespace detail {
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
using StringMap = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;
}  // namespace detail

// Blocked patterns keyed character by character. Texts are UTF-8, and UTF-8 is
// prefix-free per character, so walking bytes gives the same matches as
// walking characters: a pattern can only end on a character boundary.
class PatternTrie {
 public:
  PatternTrie();
  // A later pattern with the same text replaces the earlier one (reason and flag).
  void insert(const BlockedPattern& pattern);
  // The pattern that blocks `text`, or null.
  const BlockedPattern* match(std::string_view text) const;

 private:
  struct Node {
    std::int32_t pattern = -1;  // index into patterns_
    bool is_prefix_match = false;
    std::vector<std::pair<unsigned char, std::uint32_t>> children;
  };
  std::vector<Node> nodes_;
  std::vector<BlockedPattern> patterns_;
};

// A BK-tree of known names under the edit distance.
//
// Keys are distances capped at `key_cap` (min(d, cap) is still a metric, so
// the search prunes soundly): a comparison then costs time linear in the
// names' length instead of their product, so very long names cannot make
// building or searching the tree slow. Names shorter than the cap get the same
// keys (and so the same tree and search order) as with full distances.
class BkTree {
 public:
  // The smallest cap ever used: keeps real package names' distances exact.
  static constexpr std::size_t kMinKeyCap = 64;
  // The cap for searches up to `max_distance`: one more than it, at least
  // kMinKeyCap.
  static std::size_t key_cap_for(std::size_t max_distance);

  explicit BkTree(std::size_t key_cap = SIZE_MAX) : key_cap_(key_cap == 0 ? 1 : key_cap) {}

  // Empty words are ignored; a word already present changes nothing.
  void insert(std::string_view word);
  bool empty() const { return nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }

  struct Match {
    std::string_view word;
    std::size_t distance;
  };
  // The closest word within `max_distance` of `target`. Search is depth first,
  // children within the distance window pushed in ascending key order (so the
  // largest key is examined next); among equal distances the first met wins; a
  // distance of 0 stops at once. Words for which `skip` says true are walked
  // through but never chosen (and do not stop the search).
  std::optional<Match> closest(std::string_view target, std::size_t max_distance,
                               const std::function<bool(std::string_view)>& skip = {}) const;

  // Words in the order `closest` examines them when every child is in the window
  // (for tests of the search order).
  std::vector<std::string_view> search_order(std::string_view target, std::size_t max_distance) const;

 private:
  struct Node {
    std::string word;
    std::u32string chars;
    std::vector<std::pair<std::size_t, std::uint32_t>> children;  // sorted by distance key
  };
  template <class Visit>
  void walk(const std::u32string& target, std::size_t max_distance, Visit&& visit) const;
  std::size_t key_cap_;
  std::vector<Node> nodes_;
};

class ImportValidator {
 public:
  // The largest typo distance searched for, whatever the policy says. Names
  // of at most this many characters are never further apart, so a larger
  // setting would only matter between longer names, and no misspelling is
  // that many edits away.
  static constexpr std::size_t kMaxTypoDistance = 64;

  explicit ImportValidator(const Policy& policy, std::shared_ptr<InternalImportLookup> lookup = nullptr);

  // Never fails by itself; an error can only come from the internal lookup
  // (then it is logged at WARN under qorra_firewall::validator and returned).
  std::expected<ValidationOutcome, FirewallError> validate(std::string_view text) const;

  bool has_internal_lookup() const { return lookup_ != nullptr; }

 private:
  std::vector<std::string> internal_prefixes_;
  PatternTrie trie_;
  detail::StringSet stdlib_;
  detail::StringSet allowed_;
  detail::StringMap known_typos_;
  BkTree known_names_;
  std::shared_ptr<InternalImportLookup> lookup_;
  std::size_t max_edit_distance_ = 2;
  bool typo_detection_ = true;
};

}  // namespace qorra_firewall
