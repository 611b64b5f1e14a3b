/*
 * Answers a name search from memory: each row's symbol name, qualified name, module path and file
 * path are lowered and stored as NUL-ended segments of one buffer, sifted with a single memmem
 * pass, matched LIKE-style and ranked into tiers 1 to 5. `lowered_`, `segment_starts_` and
 * `exact_` only grow; `rows_` stays sorted by id, so `position_of` can binary-search it. Removed
 * or replaced rows leave their texts behind, counted in `garbage_` and `dead_`.
 */
#include "qorra_atlas/storage/name_search.hpp"

#include <algorithm>
#include <cstring>

namespace qorra_atlas::storage {

namespace {

// Only ASCII letters fold; bytes from 0x80 up pass through unchanged, so UTF-8 sequences stay
// intact.
char lower_byte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes in the UTF-8 sequence that starts with `lead` (valid text only).
std::size_t sequence_length(char lead) {
  const auto b = static_cast<unsigned char>(lead);
  // The lead byte's range gives the length, e.g. 0xC3 gives 2 and 0xE2 gives 3; a continuation
  // byte would also give 2.
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

// What LIKE sees of a stored value: the text up to its first NUL.
std::string_view like_view(std::string_view text) {
  const auto nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

bool has_wildcard(std::string_view text) { return text.find_first_of("%_") != std::string_view::npos; }

// The longest run of the pattern without wildcards: every text the pattern
// matches holds it, so it can sift candidate rows before the full match.
std::string_view longest_literal(std::string_view pattern) {
  std::string_view best;
  std::size_t i = 0;
  while (i < pattern.size()) {
    // find_first_of gives npos when no wildcard is left, and min caps that at the end. For
    // "ab%cde_f" the runs are "ab", "cde" and "f", and "cde" wins; on a tie the first run stays.
    const std::size_t end = std::min(pattern.find_first_of("%_", i), pattern.size());
    if (end - i > best.size()) best = pattern.substr(i, end - i);
    // Skips the wildcard itself; after the last run, i lands past the end and the loop stops.
    i = end + 1;
  }
  return best;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_byte(c);
  return out;
}

bool like_matches(std::string_view pattern, std::string_view text) {
  // Greedy matching with a single resume point: the last '%' seen retries one
  // character further on each mismatch. Positions in the text always sit on
  // character boundaries, since '_' and the retry step by whole sequences.
  std::size_t p = 0, t = 0;
  std::size_t star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      const char c = pattern[p];
      if (c == '%') {
        star_p = ++p;
        star_t = t;
        continue;
      }
      if (c == '_') {
        ++p;
        t += sequence_length(text[t]);
        continue;
      }
      // Bytes are compared exactly, so the caller lowers both pattern and text.
      if (c == text[t]) {
        ++p;
        ++t;
        continue;
      }
    }
    // A mismatch with no '%' before it cannot be recovered.
    if (star_p == std::string_view::npos) return false;
    // The last '%' takes one more character. For "%b" against "ab": 'b' fails on 'a', star_t moves
    // to 1, and 'b' then matches.
    star_t += sequence_length(text[star_t]);
    t = star_t;
    p = star_p;
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  return p == pattern.size();
}

std::uint32_t NameSearchIndex::new_segment(std::string_view lowered) {
  const auto id = static_cast<std::uint32_t>(segment_starts_.size());
  // Offsets are 32-bit, which is why add refuses rows that would grow the buffers past UINT32_MAX.
  segment_starts_.push_back(static_cast<std::uint32_t>(lowered_.size()));
  lowered_.append(lowered);
  // The NUL ends the segment, so a hit of a needle without NUL lies inside a single segment.
  lowered_.push_back('\0');
  return id;
}

std::uint32_t NameSearchIndex::segment_for(std::string_view lowered) {
  if (const auto it = segment_ids_.find(lowered); it != segment_ids_.end()) return it->second;
  const std::uint32_t id = new_segment(lowered);
  // The key is copied, because `lowered` may point into a temporary.
  segment_ids_.emplace(std::string(lowered), id);
  return id;
}

void NameSearchIndex::add(const Row& row) {
  // Once the index is marked unusable, it takes no more rows.
  if (!usable_) return;
  const std::string_view exact[4] = {row.symbol_name, row.qualified_name, row.module_path, row.file_path};
  std::size_t bytes = exact_.size() + row.symbol_name.size() + row.qualified_name.size();
  for (auto text : exact) bytes += text.size() + 1;
  if (lowered_.size() + bytes > UINT32_MAX || exact_.size() + bytes > UINT32_MAX) {
    mark_unusable();
    return;
  }
  std::string lowered[4];
  // Cut at the first NUL, so each column holds what LIKE sees of the stored value.
  for (std::size_t i = 0; i < 4; ++i) lowered[i] = ascii_lower(like_view(exact[i]));

  Entry e{};
  e.id = row.id;
  // The qualified name always gets a fresh segment, so the other columns can point into it.
  const std::uint32_t qual_segment = new_segment(lowered[1]);
  const View qual{segment_starts_[qual_segment], static_cast<std::uint32_t>(lowered[1].size())};
  e.columns[1] = qual;
  e.segments[e.segment_count++] = qual_segment;
  for (std::size_t i : {std::size_t{0}, std::size_t{2}, std::size_t{3}}) {
    const auto len = static_cast<std::uint32_t>(lowered[i].size());
    const std::size_t inside = lowered[1].find(lowered[i]);
    // A symbol name or module path found inside the qualified name reuses its bytes: for
    // "a.b.foo", symbol "foo" becomes the view at qual.at + 4 with length 3. The file path always
    // gets a segment of its own.
    if (i != 3 && inside != std::string::npos) {
      e.columns[i] = View{qual.at + static_cast<std::uint32_t>(inside), len};
      continue;
    }
    const std::uint32_t segment = segment_for(lowered[i]);
    e.columns[i] = View{segment_starts_[segment], len};
    bool seen = false;
    // Lists each segment once, so an entry never holds more than four.
    for (std::uint8_t k = 0; k < e.segment_count; ++k) seen = seen || e.segments[k] == segment;
    if (!seen) e.segments[e.segment_count++] = segment;
  }
  // `exact_` keeps the unlowered, uncut symbol and qualified names for the exact-match tiers.
  e.sym_at = static_cast<std::uint32_t>(exact_.size());
  e.sym_exact_len = static_cast<std::uint32_t>(row.symbol_name.size());
  e.qual_exact_len = static_cast<std::uint32_t>(row.qualified_name.size());
  exact_ += row.symbol_name;
  exact_ += row.qualified_name;
  // Ids that arrive in increasing order append at once; any other id is placed by binary search.
  if (rows_.empty() || rows_.back().id < row.id) {
    rows_.push_back(e);
    return;
  }
  const auto at = position_of(row.id);
  if (at != rows_.end() && at->id == row.id) {
    // Replacing a dead entry revives it; replacing a live one leaves its old texts as garbage.
    if (at->dead) {
      --dead_;
    } else {
      ++garbage_;
    }
    *at = e;  // the old texts stay in lowered_ and exact_ until a rebuild
  } else {
    rows_.insert(at, e);
  }
}

std::vector<NameSearchIndex::Entry>::iterator NameSearchIndex::position_of(std::int64_t id) {
  return std::lower_bound(rows_.begin(), rows_.end(), id,
                          [](const Entry& e, std::int64_t wanted) { return e.id < wanted; });
}

void NameSearchIndex::remove(std::int64_t id) {
  const auto at = position_of(id);
  // Unknown and already dead ids are ignored; a dead entry stays in place so the binary search
  // still finds it.
  if (at == rows_.end() || at->id != id || at->dead) return;
  at->dead = true;
  at->segment_count = 0;  // no text of it is looked at again
  ++dead_;
  ++garbage_;
}

std::vector<std::int64_t> NameSearchIndex::top_ids(std::string_view query, std::int64_t limit) const {
  std::vector<std::int64_t> ids;
  // A negative limit means all matches.
  if (limit == 0 || size() == 0) return ids;

  const std::string lowered_query = ascii_lower(query);
  const bool wild = has_wildcard(lowered_query);
  const std::string filter = "%" + lowered_query + "%";
  const std::string prefix = lowered_query + "%";

  // The texts that contain `needle`: one memmem pass over all of them,
  // jumping to the next text after each hit. Without a wildcard that is the
  // filter itself; with one, the longest literal run sifts the rows.
  const std::string_view needle = wild ? longest_literal(lowered_query) : std::string_view(lowered_query);
  std::vector<char> hit;
  if (!needle.empty()) {
    // One flag per segment.
    hit.assign(segment_starts_.size(), 0);
    const char* base = lowered_.data();
    std::size_t at = 0;
    while (at < lowered_.size()) {
      const void* found = ::memmem(base + at, lowered_.size() - at, needle.data(), needle.size());
      if (found == nullptr) break;
      const auto offset = static_cast<std::uint32_t>(static_cast<const char*>(found) - base);
      // The first segment starting after the hit, minus one, is the segment that holds it.
      const auto next = std::upper_bound(segment_starts_.begin(), segment_starts_.end(), offset);
      hit[static_cast<std::size_t>(next - segment_starts_.begin()) - 1] = 1;
      // A single hit per segment is enough, so the search resumes at the next segment.
      at = next == segment_starts_.end() ? lowered_.size() : *next;
    }
  }

  struct Match {
    std::uint32_t row;
    std::uint8_t tier;
  };
  std::vector<Match> matches;
  for (std::size_t index = 0; index < rows_.size(); ++index) {
    const Entry& e = rows_[index];
    if (e.dead) continue;
    // With an empty needle (a query of wildcards only, e.g. "%"), no sifting is done.
    if (!hit.empty()) {
      bool any = false;
      for (std::uint8_t k = 0; k < e.segment_count && !any; ++k) any = hit[e.segments[k]] != 0;
      if (!any) continue;
    }
    // Without a wildcard, a hit already proves containment; with one, the full pattern must match
    // some column.
    if (wild) {
      bool any = false;
      for (int column = 0; column < 4 && !any; ++column) any = like_matches(filter, view(e.columns[column]));
      if (!any) continue;
    }
    const std::string_view sym = view(e.columns[0]);
    const std::string_view qual = view(e.columns[1]);
    std::uint8_t tier = 5;
    // Tiers 1 and 2 compare the unlowered texts with the unlowered query; tiers 3 and 4 compare
    // lowered prefixes.
    if (exact_symbol(e) == query) {
      tier = 1;
    } else if (exact_qualified(e) == query) {
      tier = 2;
    } else if (wild ? like_matches(prefix, sym) : sym.starts_with(lowered_query)) {
      tier = 3;
    } else if (wild ? like_matches(prefix, qual) : qual.starts_with(lowered_query)) {
      tier = 4;
    }
    matches.push_back({static_cast<std::uint32_t>(index), tier});
  }

  const auto before = [this](const Match& a, const Match& b) {
    if (a.tier != b.tier) return a.tier < b.tier;
    const Entry& ea = rows_[a.row];
    const Entry& eb = rows_[b.row];
    if (const int c = exact_symbol(ea).compare(exact_symbol(eb)); c != 0) return c < 0;
    // Ids are unique among rows, so the order is total and the same query always gives the same
    // list.
    return ea.id < eb.id;
  };
  std::size_t count = matches.size();
  // Only the first `limit` matches need to be sorted.
  if (limit > 0 && static_cast<std::uint64_t>(limit) < count) {
    count = static_cast<std::size_t>(limit);
    std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(count), matches.end(),
                      before);
  } else {
    std::sort(matches.begin(), matches.end(), before);
  }
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) ids.push_back(rows_[matches[i].row].id);
  return ids;
}

}  // namespace qorra_atlas::storage
