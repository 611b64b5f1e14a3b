#include "qorra_atlas/storage/name_search.hpp"

#include <algorithm>
#include <cstring>

namespace qorra_atlas::storage {

namespace {

char lower_byte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes in the UTF-8 sequence that starts with `lead` (valid text only).
std::size_t sequence_length(char lead) {
  const auto b = static_cast<unsigned char>(lead);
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
    const std::size_t end = std::min(pattern.find_first_of("%_", i), pattern.size());
    if (end - i > best.size()) best = pattern.substr(i, end - i);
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
      if (c == text[t]) {
        ++p;
        ++t;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    star_t += sequence_length(text[star_t]);
    t = star_t;
    p = star_p;
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  return p == pattern.size();
}

void NameSearchIndex::reserve(std::size_t rows, std::size_t bytes) {
  rows_.reserve(rows);
  starts_.reserve(rows);
  lowered_.reserve(bytes);
  exact_.reserve(bytes / 2);
}

void NameSearchIndex::add(const Row& row) {
  Entry e{};
  e.id = row.id;
  e.start = lowered_.size();
  const std::string_view columns[] = {row.symbol_name, row.qualified_name, row.module_path,
                                      row.file_path};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string_view seen = like_view(columns[i]);
    for (char c : seen) lowered_.push_back(lower_byte(c));
    lowered_.push_back('\0');
    if (i == 0) e.sym_len = static_cast<std::uint32_t>(seen.size());
    if (i == 1) e.qual_len = static_cast<std::uint32_t>(seen.size());
  }
  e.sym_at = exact_.size();
  e.sym_exact_len = static_cast<std::uint32_t>(row.symbol_name.size());
  exact_ += row.symbol_name;
  e.qual_at = exact_.size();
  e.qual_exact_len = static_cast<std::uint32_t>(row.qualified_name.size());
  exact_ += row.qualified_name;
  starts_.push_back(e.start);
  rows_.push_back(e);
}

std::size_t NameSearchIndex::row_of(std::size_t offset) const {
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  return static_cast<std::size_t>(it - starts_.begin()) - 1;
}

std::vector<std::int64_t> NameSearchIndex::top_ids(std::string_view query, std::int64_t limit) const {
  std::vector<std::int64_t> ids;
  if (limit == 0 || rows_.empty()) return ids;

  const std::string lowered_query = ascii_lower(query);
  const bool wild = has_wildcard(lowered_query);
  const std::string filter = "%" + lowered_query + "%";
  const std::string prefix = lowered_query + "%";

  // Rows whose lowered columns contain `needle`, in row order: one pass of
  // memmem over the whole copy, jumping to the next row after each hit.
  std::vector<std::uint32_t> candidates;
  const std::string_view needle = wild ? longest_literal(lowered_query) : std::string_view(lowered_query);
  if (needle.empty()) {
    candidates.resize(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) candidates[i] = static_cast<std::uint32_t>(i);
  } else {
    const char* base = lowered_.data();
    std::size_t at = 0;
    while (at < lowered_.size()) {
      const void* hit = ::memmem(base + at, lowered_.size() - at, needle.data(), needle.size());
      if (hit == nullptr) break;
      const std::size_t row = row_of(static_cast<std::size_t>(static_cast<const char*>(hit) - base));
      candidates.push_back(static_cast<std::uint32_t>(row));
      at = row + 1 < rows_.size() ? rows_[row + 1].start : lowered_.size();
    }
  }

  struct Match {
    std::uint32_t row;
    std::uint8_t tier;
  };
  std::vector<Match> matches;
  matches.reserve(candidates.size());
  for (std::uint32_t index : candidates) {
    const Entry& e = rows_[index];
    const char* base = lowered_.data() + e.start;
    const std::string_view sym(base, e.sym_len);
    const std::string_view qual(base + e.sym_len + 1, e.qual_len);
    if (wild) {
      // Without a wildcard the memmem hit already is the filter's answer.
      bool any = false;
      std::size_t at = 0;
      for (int column = 0; column < 4 && !any; ++column) {
        const std::string_view value(base + at);
        any = like_matches(filter, value);
        at += value.size() + 1;
      }
      if (!any) continue;
    }
    std::uint8_t tier = 5;
    if (exact_symbol(e) == query) {
      tier = 1;
    } else if (exact_qualified(e) == query) {
      tier = 2;
    } else if (wild ? like_matches(prefix, sym) : sym.starts_with(lowered_query)) {
      tier = 3;
    } else if (wild ? like_matches(prefix, qual) : qual.starts_with(lowered_query)) {
      tier = 4;
    }
    matches.push_back({index, tier});
  }

  const auto before = [this](const Match& a, const Match& b) {
    if (a.tier != b.tier) return a.tier < b.tier;
    const Entry& ea = rows_[a.row];
    const Entry& eb = rows_[b.row];
    if (const int c = exact_symbol(ea).compare(exact_symbol(eb)); c != 0) return c < 0;
    return ea.id < eb.id;
  };
  std::size_t count = matches.size();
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
