#include "file_summary.hpp"

#include <charconv>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "qorra_core/hash.hpp"

namespace qorra_atlas {

namespace {

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// A fast 64-bit hash of one entry; two seeds give the two lanes of the
// digest. Changes to files are not chosen to collide, so a strong mix of
// every word is enough.
std::uint64_t hash_bytes(std::string_view bytes, std::uint64_t seed) {
  std::uint64_t h = mix(seed ^ (bytes.size() * 0x9e3779b97f4a7c15ULL));
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    h = mix(h ^ w) + 0x9e3779b97f4a7c15ULL;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
  return mix(h ^ tail ^ (static_cast<std::uint64_t>(bytes.size() - i) << 56));
}

template <class T>
void append_raw(std::string& out, T value) {
  char buf[sizeof(T)];
  std::memcpy(buf, &value, sizeof(T));
  out.append(buf, sizeof(T));
}

}  // namespace

std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

FileSummary::FileSummary(std::string root, std::int64_t walk_start_ns, MayRead may_read)
    : root_(std::move(root)), walk_start_ns_(walk_start_ns), may_read_(std::move(may_read)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

void FileSummary::add(const scanner::WalkedFile& file) {
  std::string_view path(file.path.native());
  if (path.size() > root_.size() && path.starts_with(root_) && path[root_.size()] == '/') {
    path.remove_prefix(root_.size() + 1);
  }
  entry_.assign(path);
  entry_.push_back('\0');
  const FileIdentity& id = file.identity;
  if (!times_can_vouch(id, walk_start_ns_)) {
    // Changed about when the walk began: its times cannot vouch for it.
    std::optional<qorra_core::Digest32> digest;
    if (!may_read_ || may_read_(file.path)) {
      if (auto hashed = qorra_core::blake3_file(file.path)) digest = *hashed;
    }
    if (digest) {
      entry_.push_back('C');
      entry_.append(reinterpret_cast<const char*>(digest->data()), digest->size());
    } else {
      entry_.push_back('U');
    }
    append_raw(entry_, id.size);
  } else {
    // Seconds and nanoseconds apart, as the system gives them.
    entry_.push_back('S');
    append_raw(entry_, id.size);
    append_raw(entry_, FileIdentity::seconds_of(id.mtime_ns));
    append_raw(entry_, FileIdentity::nanoseconds_of(id.mtime_ns));
    append_raw(entry_, FileIdentity::seconds_of(id.ctime_ns));
    append_raw(entry_, FileIdentity::nanoseconds_of(id.ctime_ns));
    append_raw(entry_, id.inode);
  }
  ++count_;
  // Summed, so the walk's order (the file system's listing order) does not matter.
  sum_[0] += hash_bytes(entry_, 0x243f6a8885a308d3ULL);
  sum_[1] += hash_bytes(entry_, 0x13198a2e03707344ULL);
}

void FileSummary::merge(const FileSummary& other) {
  count_ += other.count_;
  sum_[0] += other.sum_[0];
  sum_[1] += other.sum_[1];
}

std::string FileSummary::text() const {
  return fmt::format("1 {} {} {:016x}{:016x}", walk_start_ns_, count_, sum_[0], sum_[1]);
}

std::optional<std::int64_t> FileSummary::walk_start_of(std::string_view text) {
  if (!text.starts_with("1 ")) return std::nullopt;
  text.remove_prefix(2);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end == text.data() + text.size() || *end != ' ') return std::nullopt;
  return value;
}

}  // namespace qorra_atlas
