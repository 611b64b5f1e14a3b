// Content hashes: BLAKE3 (module function compute_file_hash) and SHA-256.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace qorra_core {

using Digest32 = std::array<std::uint8_t, 32>;

// Incremental BLAKE3 (default unkeyed hash mode, 32-byte output).
class Blake3 {
 public:
  Blake3();
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  Digest32 finalize() const;
  // Extended output (XOF) of any length, for checking against the test vectors.
  void finalize_xof(std::span<std::uint8_t> out) const;

 private:
  struct State;
  // Fixed-size storage keeps the hasher off the heap.
  alignas(8) std::uint8_t storage_[2048];
  State& state();
  const State& state() const;
};

Digest32 blake3(std::string_view data);

// Hashes a file in chunks. On failure returns the errno value of the failing call.
std::expected<Digest32, int> blake3_file(const std::filesystem::path& path);

Digest32 sha256(std::string_view data);

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace qorra_core
