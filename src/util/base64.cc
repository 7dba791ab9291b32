// Base64 encoders and strict decoders for both alphabets.
#include "util/base64.h"

#include <array>

namespace vpn::base64 {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<int8_t, 256>;

constexpr Table make_table(const char* alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr Table kStdTable = make_table(kStd);
constexpr Table kUrlTable = make_table(kUrl);

std::string encode_with(std::span<const uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{in[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

Error invalid_symbol(uint8_t byte, size_t offset) {
  return Error{"Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + "."};
}

// Decodes `text`; with `padded` the symbols must be followed by exactly the canonical '=' count,
// without it no '=' may appear at all.
Result<std::vector<uint8_t>> decode_with(std::string_view text, const Table& table, bool padded) {
  // Symbols run up to the first '='; anything that is not an alphabet symbol before it is invalid.
  size_t symbols = 0;
  while (symbols < text.size() && text[symbols] != '=') {
    auto b = static_cast<uint8_t>(text[symbols]);
    if (table[b] < 0) return invalid_symbol(b, symbols);
    ++symbols;
  }
  if (!padded && symbols < text.size()) return invalid_symbol('=', symbols);
  // After the first '=' only '=' may follow; a symbol there makes the '=' misplaced.
  for (size_t i = symbols; i < text.size(); ++i) {
    if (text[i] != '=') return invalid_symbol('=', symbols);
  }
  if (symbols % 4 == 1) return Error{"Invalid input length: " + std::to_string(symbols)};
  if (padded) {
    size_t want_pad = (4 - symbols % 4) % 4;
    if (text.size() - symbols != want_pad) return Error{"Invalid padding"};
  }

  std::vector<uint8_t> out;
  out.reserve(symbols * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(table[static_cast<uint8_t>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits of the last symbol must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && acc != 0) {
    auto b = static_cast<uint8_t>(text[symbols - 1]);
    return Error{"Invalid last symbol " + std::to_string(b) + ", offset " +
                 std::to_string(symbols - 1) + "."};
  }
  return out;
}

}  // namespace

std::string encode(std::span<const uint8_t> bytes) { return encode_with(bytes, kStd, true); }
std::string encode_url(std::span<const uint8_t> bytes) { return encode_with(bytes, kUrl, false); }

Result<std::vector<uint8_t>> decode(std::string_view text) {
  return decode_with(text, kStdTable, true);
}
Result<std::vector<uint8_t>> decode_url(std::string_view text) {
  return decode_with(text, kUrlTable, false);
}

}  // namespace vpn::base64
