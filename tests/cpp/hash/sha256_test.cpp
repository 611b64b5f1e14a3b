/*
 * Checks qorra_core::sha256 on fixed inputs against expected hex digests. Also checks to_hex's
 * case and nibble order on a small byte array and on an empty span.
 */
#include <gtest/gtest.h>

#include <string>

#include "qorra_core/hash.hpp"

using qorra_core::to_hex;

namespace {

// 1025 bytes: four passes over every byte value 0..255, including NUL and the high bytes, then
// 'x'.
std::string bytes_0_to_255_times_4_then_x() {
  std::string s;
  for (int r = 0; r < 4; ++r)
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s + "x";
}

TEST(Sha256, KnownVectors) {
  const struct {
    const char* name;
    // A std::string member keeps embedded NULs; a const char* would end the "embedded NUL" input
    // at its first zero byte.
    std::string input;
    const char* hex;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // NUL and high bytes are data, not terminators.
      {"embedded NUL", std::string("a\0b\n", 4), "3a100994c4e38751871e6e8eef9adad2b20177fdeaf650daacdcd74f4c9421e3"},
      {"all byte values", bytes_0_to_255_times_4_then_x(),
       "8b22d5427688462387bbd8fcef9d2a1f1cb3a8886cd48e604b29e2913b663399"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(qorra_core::sha256(c.input)), c.hex) << c.name;
  }
}

TEST(Hex, LowerCaseHighNibbleFirst) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(to_hex(bytes), "000fa0ff5c");
  // An empty span must give an empty string.
  EXPECT_EQ(to_hex(std::span<const std::uint8_t>()), "");
}

}  // namespace
