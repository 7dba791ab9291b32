// Fuzzes what the login routes read from outside: the request target's query (parameter lookup
// and form decoding) and a provider's answer (member extraction, excerpts), plus the texts built
// from them (percent-encoding, HTML and audit escaping). Byte 0 chooses: even values take the
// rest as a request target, odd values as a provider's answer body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "oauth/oauth.h"
#include "oauth/pages.h"
#include "oauth/provider.h"
#include "oauth/query.h"

using namespace vpn;

namespace {

bool unreserved_or_escape(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '%';
}

void check_texts(const std::string& value) {
  std::string enc = oauth::percent_encode(value);
  for (char c : enc) {
    if (!unreserved_or_escape(c)) std::abort();
  }
  if (enc.size() > 3 * value.size()) std::abort();
  if (oauth::form_decode(enc) != value) std::abort();  // round trip
  std::string html = oauth::html_escape(value);
  if (html.find_first_of("<>\"'") != std::string::npos) std::abort();
  for (char c : oauth::audit_text(value)) {
    auto u = static_cast<uint8_t>(c);
    if (u < 0x20 || u == 0x7F) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    std::string_view path = oauth::path_of(rest);
    if (path.size() > rest.size() || path.find('?') != std::string_view::npos) std::abort();
    for (const char* name : {"code", "state", "provider", ""}) {
      auto value = oauth::query_value(rest, name);
      if (!value) continue;
      // Decoding never lengthens a text.
      if (value->size() > rest.size()) std::abort();
      check_texts(*value);
    }
    check_texts(oauth::form_decode(rest));
  } else {
    oauth::JsonAnswer answer(rest);
    for (const char* name : {"access_token", "email", "name", "login"}) {
      auto member = answer.member(name);
      if (member) check_texts(*member);
    }
    std::string_view excerpt = oauth::body_excerpt(rest);
    if (excerpt.size() > oauth::kBodyExcerptBytes || !std::string_view(rest).starts_with(excerpt)) {
      std::abort();
    }
  }
  return 0;
}
