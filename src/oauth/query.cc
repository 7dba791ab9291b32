// Query parsing and percent-encoding for the login routes; outside input, so every index is
// checked against the text's length (the fuzz target oauth_query drives these).
#include "oauth/query.h"

#include <cstdint>

namespace vpn::oauth {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string_view path_of(std::string_view target) {
  // Without a "?", find gives npos and substr stops at the text's end, so the whole target comes
  // back.
  return target.substr(0, target.find('?'));
}

std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (true) {
    size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
      // "name=" yields an empty string, not nullopt: eq + 1 may equal the piece's size, which
      // substr accepts.
      return form_decode(piece.substr(eq + 1));
    }
    // npos marks the last piece; after a trailing "&" that piece is empty, has no "=" and ends the
    // search.
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
      continue;
    }
    // i is below the size, so the subtraction cannot wrap; three bytes left keep i + 1 and i + 2
    // in range.
    if (c == '%' && text.size() - i >= 3) {
      int hi = hex_digit(text[i + 1]);
      int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // The loop's own ++i passes the third character.
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three output bytes per input byte is the worst case.
  out.reserve(bytes.size() * 3);
  for (char ch : bytes) {
    // Unsigned before shifting: a negative char would index outside kHex. 0xE9 gives digits 14 and
    // 9, "%E9".
    auto c = static_cast<uint8_t>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace vpn::oauth
