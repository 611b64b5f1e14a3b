// Portable BLAKE3: the compression function, the chunk state and the binary
// tree of chaining values, with an extendable root output. Written for plain
// C++ with the rounds fully inlined; no SIMD.
#include <algorithm>
#include <cstring>

#include "qorra_core/hash.hpp"

namespace qorra_core {
namespace {

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

constexpr Words8 kIv = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                        0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

// Domain flags mixed into every compression.
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;
constexpr int kRounds = 7;

// Message word order for each round: round r uses the permutation applied r
// times. Precomputing it saves shuffling the message between rounds.
constexpr std::array<std::array<std::uint8_t, 16>, kRounds> make_schedule() {
  constexpr std::array<std::uint8_t, 16> perm = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, kRounds> s{};
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (int r = 1; r < kRounds; ++r)
    for (int i = 0; i < 16; ++i) s[r][i] = s[r - 1][perm[i]];
  return s;
}
constexpr auto kSchedule = make_schedule();

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

inline void store_le32(std::uint8_t* p, std::uint32_t w) {
  p[0] = std::uint8_t(w);
  p[1] = std::uint8_t(w >> 8);
  p[2] = std::uint8_t(w >> 16);
  p[3] = std::uint8_t(w >> 24);
}

inline void load_block(const std::uint8_t* block, Words16& m) {
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
}

#define QORRA_B3_G(a, b, c, d, x, y) \
  do {                               \
    v[a] = v[a] + v[b] + (x);        \
    v[d] = rotr(v[d] ^ v[a], 16);    \
    v[c] = v[c] + v[d];              \
    v[b] = rotr(v[b] ^ v[c], 12);    \
    v[a] = v[a] + v[b] + (y);        \
    v[d] = rotr(v[d] ^ v[a], 8);     \
    v[c] = v[c] + v[d];              \
    v[b] = rotr(v[b] ^ v[c], 7);     \
  } while (0)

// The 16-word state after all rounds, before the final feed-forward.
inline void compress_core(const Words8& cv, const Words16& m, std::uint64_t counter, std::uint32_t block_len,
                          std::uint32_t flags, std::uint32_t v[16]) {
  v[0] = cv[0], v[1] = cv[1], v[2] = cv[2], v[3] = cv[3];
  v[4] = cv[4], v[5] = cv[5], v[6] = cv[6], v[7] = cv[7];
  v[8] = kIv[0], v[9] = kIv[1], v[10] = kIv[2], v[11] = kIv[3];
  v[12] = std::uint32_t(counter);
  v[13] = std::uint32_t(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  // Unrolled, every message index is a constant and the words stay in registers.
#pragma GCC unroll 7
  for (int r = 0; r < kRounds; ++r) {
    const auto& s = kSchedule[r];
    QORRA_B3_G(0, 4, 8, 12, m[s[0]], m[s[1]]);
    QORRA_B3_G(1, 5, 9, 13, m[s[2]], m[s[3]]);
    QORRA_B3_G(2, 6, 10, 14, m[s[4]], m[s[5]]);
    QORRA_B3_G(3, 7, 11, 15, m[s[6]], m[s[7]]);
    QORRA_B3_G(0, 5, 10, 15, m[s[8]], m[s[9]]);
    QORRA_B3_G(1, 6, 11, 12, m[s[10]], m[s[11]]);
    QORRA_B3_G(2, 7, 8, 13, m[s[12]], m[s[13]]);
    QORRA_B3_G(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
}

#undef QORRA_B3_G

// Replaces `cv` with the chaining value of one compressed block.
inline void compress_in_place(Words8& cv, const std::uint8_t* block, std::uint32_t block_len, std::uint64_t counter,
                              std::uint32_t flags) {
  Words16 m;
  load_block(block, m);
  std::uint32_t v[16];
  compress_core(cv, m, counter, block_len, flags, v);
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

// Chaining value of a parent node whose children are `left` and `right`.
Words8 parent_cv(const Words8& left, const Words8& right) {
  std::uint8_t block[kBlockLen];
  for (int i = 0; i < 8; ++i) store_le32(block + 4 * i, left[i]);
  for (int i = 0; i < 8; ++i) store_le32(block + 32 + 4 * i, right[i]);
  Words8 cv = kIv;
  compress_in_place(cv, block, kBlockLen, 0, kParent);
  return cv;
}

}  // namespace

// The last compression of a node, kept uncompressed until we know whether the
// node is the root (which needs the root flag and may produce many blocks).
struct Blake3::Output {
  Words8 input_cv;
  std::array<std::uint8_t, kBlockLen> block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words8 chaining_value() const {
    Words8 cv = input_cv;
    compress_in_place(cv, block.data(), block_len, counter, flags);
    return cv;
  }

  void root_bytes(std::span<std::uint8_t> out) const {
    Words16 m;
    load_block(block.data(), m);
    std::uint64_t output_block = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::uint32_t v[16];
      compress_core(input_cv, m, output_block++, block_len, flags | kRoot, v);
      std::uint8_t bytes[kBlockLen];
      for (int i = 0; i < 8; ++i) {
        store_le32(bytes + 4 * i, v[i] ^ v[i + 8]);
        store_le32(bytes + 32 + 4 * i, v[i + 8] ^ input_cv[i]);
      }
      const std::size_t take = std::min(kBlockLen, out.size() - pos);
      std::memcpy(out.data() + pos, bytes, take);
      pos += take;
    }
  }
};

void Blake3::reset() noexcept {
  chunk_cv_ = kIv;
  chunk_counter_ = 0;
  block_.fill(0);
  block_len_ = 0;
  blocks_compressed_ = 0;
  cv_stack_len_ = 0;
}

// Adds bytes to the current chunk; the caller never passes more than the
// chunk has room for. The last block seen is always left in the buffer,
// since only the final block of a chunk carries the chunk-end flag.
void Blake3::chunk_update(const std::uint8_t* data, std::size_t len) noexcept {
  const auto start_flag = [this] { return blocks_compressed_ == 0 ? kChunkStart : 0u; };
  if (block_len_ > 0) {
    const std::size_t take = std::min(kBlockLen - block_len_, len);
    std::memcpy(block_.data() + block_len_, data, take);
    block_len_ += std::uint8_t(take);
    data += take;
    len -= take;
    if (len == 0) return;
    compress_in_place(chunk_cv_, block_.data(), kBlockLen, chunk_counter_, start_flag());
    ++blocks_compressed_;
    block_len_ = 0;
  }
  // Full blocks with more input after them cannot be the chunk's last block:
  // compress them straight from the caller's memory.
  while (len > kBlockLen) {
    compress_in_place(chunk_cv_, data, kBlockLen, chunk_counter_, start_flag());
    ++blocks_compressed_;
    data += kBlockLen;
    len -= kBlockLen;
  }
  std::memcpy(block_.data(), data, len);
  block_len_ = std::uint8_t(len);
}

Blake3::Output Blake3::chunk_output() const noexcept {
  Output out;
  out.input_cv = chunk_cv_;
  out.block = block_;
  // Bytes past block_len_ may hold stale data from an earlier block; the
  // algorithm requires them to be zero.
  std::memset(out.block.data() + block_len_, 0, kBlockLen - block_len_);
  out.counter = chunk_counter_;
  out.block_len = block_len_;
  out.flags = (blocks_compressed_ == 0 ? kChunkStart : 0u) | kChunkEnd;
  return out;
}

// Records a finished chunk. Each trailing zero bit of the chunk count marks a
// subtree that is now complete, so merge that many pairs off the stack first.
void Blake3::push_chunk_cv(Words8 cv, std::uint64_t total_chunks) noexcept {
  while ((total_chunks & 1) == 0) {
    cv = parent_cv(cv_stack_[--cv_stack_len_], cv);
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

void Blake3::update(std::span<const std::uint8_t> data) noexcept {
  const std::uint8_t* p = data.data();
  std::size_t len = data.size();
  while (len > 0) {
    // A full chunk is finished only once more input arrives: if the input
    // ended here it would be the root instead.
    if (chunk_len() == kChunkLen) {
      push_chunk_cv(chunk_output().chaining_value(), chunk_counter_ + 1);
      chunk_cv_ = kIv;
      ++chunk_counter_;
      block_len_ = 0;
      blocks_compressed_ = 0;
    }
    const std::size_t take = std::min(kChunkLen - chunk_len(), len);
    chunk_update(p, take);
    p += take;
    len -= take;
  }
}

Blake3::Output Blake3::root_output() const noexcept {
  Output out = chunk_output();
  for (std::size_t i = cv_stack_len_; i > 0; --i) {
    const Words8 right = out.chaining_value();
    const Words8& left = cv_stack_[i - 1];
    for (int w = 0; w < 8; ++w) store_le32(out.block.data() + 4 * w, left[w]);
    for (int w = 0; w < 8; ++w) store_le32(out.block.data() + 32 + 4 * w, right[w]);
    out.input_cv = kIv;
    out.counter = 0;
    out.block_len = kBlockLen;
    out.flags = kParent;
  }
  return out;
}

Digest32 Blake3::finalize() const noexcept {
  Digest32 d;
  finalize_xof(d);
  return d;
}

void Blake3::finalize_xof(std::span<std::uint8_t> out) const noexcept { root_output().root_bytes(out); }

Digest32 blake3(std::string_view data) noexcept {
  Blake3 h;
  h.update(data);
  return h.finalize();
}

}  // namespace qorra_core
