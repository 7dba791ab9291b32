// What the login routes answer: the HTML success and error pages, their response framing, and
// the redirect to the identity provider. Written by the OAuth handler itself, not through the
// JSON response framing of the control API.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vpn::oauth {

// "&", "<", ">", '"' and "'" become "&amp;", "&lt;", "&gt;", "&quot;" and "&#39;".
std::string html_escape(std::string_view text);

// The page shown after a login: the token twice (page and client command line), the server once.
std::string success_page(std::string_view token, std::string_view server);

// The page shown for a refused login; `message` is HTML-escaped here.
std::string error_page(std::string_view message);

// "HTTP/1.1 {status} {reason}" with the HTML headers and the page. Reasons: 200 "OK",
// 400 "Bad Request", 403 "Forbidden", 404 "Error".
std::string html_response(uint16_t status, std::string_view page);

// 302 Found with the location and an empty body.
std::string redirect_response(std::string_view location);

}  // namespace vpn::oauth
