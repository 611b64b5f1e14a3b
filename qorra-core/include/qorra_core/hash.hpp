// Content hashes: BLAKE3 (file content digests shown to users) and SHA-256
// (per-file hashes stored in the index).
//
// Everything here is pure computation apart from blake3_file, which reads one
// file. No function throws; none keeps state between calls, so all are safe to
// call from any thread. A Blake3 object is a plain value: copy it to fork an
// incremental hash, and use one object from one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace qorra_core {

using Digest32 = std::array<std::uint8_t, 32>;

// Incremental BLAKE3 in its default (unkeyed) hash mode.
//
// Feed bytes with update() in pieces of any size; the digest does not depend
// on how the input was split. finalize() does not change the state, so more
// input may follow and a later finalize() covers everything fed so far.
// The object holds its whole state inline (about 1.9 KiB), never on the heap.
class Blake3 {
 public:
  Blake3() noexcept { reset(); }

  // Forgets all input, as if newly constructed.
  void reset() noexcept;

  void update(std::span<const std::uint8_t> data) noexcept;
  void update(std::string_view data) noexcept {
    update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }

  // The 32-byte digest of the input so far.
  Digest32 finalize() const noexcept;

  // Extended output: fills `out` with the first out.size() bytes of the output
  // stream (any length; its first 32 bytes equal finalize()).
  void finalize_xof(std::span<std::uint8_t> out) const noexcept;

 private:
  using Words8 = std::array<std::uint32_t, 8>;

  static constexpr std::size_t kBlockLen = 64;
  static constexpr std::size_t kChunkLen = 1024;
  // A 64-bit byte count allows at most 2^54 chunks, so the tree of completed
  // subtrees is never deeper than this.
  static constexpr std::size_t kMaxDepth = 54;

  struct Output;

  std::size_t chunk_len() const noexcept { return blocks_compressed_ * kBlockLen + block_len_; }
  void chunk_update(const std::uint8_t* data, std::size_t len) noexcept;
  Output chunk_output() const noexcept;
  void push_chunk_cv(Words8 cv, std::uint64_t total_chunks) noexcept;
  Output root_output() const noexcept;

  // State of the chunk being filled.
  Words8 chunk_cv_;
  std::uint64_t chunk_counter_;
  std::array<std::uint8_t, kBlockLen> block_;
  std::uint8_t block_len_;
  std::uint8_t blocks_compressed_;
  // Chaining values of completed subtrees, largest first, awaiting a sibling.
  std::uint8_t cv_stack_len_;
  std::array<Words8, kMaxDepth> cv_stack_{};  // zeroed so copying a hasher reads no indeterminate words
};

// One-shot BLAKE3 of `data`.
Digest32 blake3(std::string_view data) noexcept;

// Why blake3_file gave no digest.
struct FileHashError {
  enum class Kind : std::uint8_t {
    Os,              // the open or a read failed with `os_errno`
    NotRegularFile,  // a FIFO, device or socket: it could block or never end
    Stopped,         // the caller's `keep_going` asked to stop
  };
  Kind kind = Kind::Os;
  int os_errno = 0;  // set for Kind::Os only

  // "<system message> (os error <n>)", "not a regular file" or "stopped".
  std::string text() const;
};

// Asked between pieces of a long hash whether to go on; `context` is the
// caller's. Must not throw.
using KeepGoing = bool (*)(void* context) noexcept;

// BLAKE3 of a whole regular file's content, read in bounded pieces so that a
// file of any size costs a fixed amount of memory. On failure returns why: the
// errno value of the failing open or read (a directory fails with EISDIR; a
// path holding a NUL byte fails with EINVAL instead of naming a shorter path),
// or NotRegularFile for anything that is neither a regular file nor a
// directory (a FIFO is opened without blocking and refused). When `keep_going`
// is given it is called after every piece read and a false answer ends the
// hash with Stopped. Safe to run without the interpreter lock.
std::expected<Digest32, FileHashError> blake3_file(const std::filesystem::path& path,
                                                    KeepGoing keep_going = nullptr,
                                                    void* context = nullptr) noexcept;

// SHA-256 of `data`. Aborts the process if the crypto library cannot provide
// SHA-256 at all (a broken installation), since no caller could recover.
Digest32 sha256(std::string_view data) noexcept;

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace qorra_core
