// Placeholder until the hashes land.
#include "qorra_core/hash.hpp"
namespace qorra_core {
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) { s += d[b >> 4]; s += d[b & 15]; }
  return s;
}
}  // namespace qorra_core
