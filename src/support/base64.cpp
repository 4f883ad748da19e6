/*
 * Encodes bytes as padded standard base64 and decodes it back strictly. The encoder packs each
 * three bytes into a 24-bit number and writes its four 6-bit indices; the decoder adds 6 bits per
 * symbol to an accumulator and writes a byte whenever 8 are held. The decoder refuses a wrong
 * length, an unknown symbol, a misplaced '=' and nonzero leftover bits.
 */
#include "support/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace tarnwick {

std::string encode_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes becomes four characters: 4 bytes give (4+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                   std::uint32_t(std::uint8_t(bytes[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // A tail of one byte gives two symbols and "==", a tail of two gives three and "=": "M" encodes
  // as "TQ==", "Ma" as "TWE=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}


std::expected<std::string, std::string> decode_base64_strict(std::string_view text) {
  // Built at compile time: each alphabet character maps to its index, and every other byte, '='
  // included, maps to -1.
  static constexpr auto kValues = [] {
    std::array<int, 256> v{};
    v.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return v;
  }();
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid input length {}", text.size()));
  std::size_t padding = 0;
  // Only trailing '=' count as padding, so in "A===" padding is 2 and the '=' at offset 1 is met
  // in the loop and refused.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t symbols = text.size() - padding;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    int v = kValues[c];
    if (v < 0) {
      if (c == '=') return std::unexpected(fmt::format("invalid padding at offset {}", i));
      return std::unexpected(fmt::format("invalid symbol {} at offset {}", static_cast<unsigned>(c), i));
    }
    // Bits shifted out of the top of acc are never read again; only its low `bits` bits are still
    // unwritten.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A final partial group whose unused bits are not zero has no canonical
  // encoding; it is refused rather than silently truncated.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected(fmt::format("invalid last symbol {} at offset {}",
                                       static_cast<unsigned>(static_cast<unsigned char>(text[symbols - 1])),
                                       symbols - 1));
  }
  return out;
}

}  // namespace tarnwick
