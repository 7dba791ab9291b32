// The two HTML pages are fixed texts with holes; they are what a person sees in the browser and
// what scripts scrape for the token, so they stay byte for byte as they are.
#include "oauth/pages.h"

namespace vpn::oauth {
namespace {

// Builds the complete HTTP responses of the login routes as strings. success_page and error_page
// produce a body from fixed text and the values passed in, and html_response puts the status line
// and headers in front of it. redirect_response stands apart, as it has no body. Both kinds of
// response announce that the connection closes.
constexpr std::string_view kStyleStart =
    "body{font-family:system-ui,sans-serif;max-width:600px;margin:60px auto;padding:20px;"
    "background:#f5f5f5}.card{background:#fff;border-radius:12px;padding:32px;"
    "box-shadow:0 2px 12px rgba(0,0,0,.08)}";

std::string_view reason_of(uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    default:
      return "Error";  // 404, and anything else the routes might come to use
  }
}

}  // namespace

// The input is read once and replacements go only to the output, so the ampersand that begins an
// entity is not escaped again. Other bytes, including those of UTF-8 characters, pass through
// unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string success_page(std::string_view token, std::string_view server) {
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>VPN Auth</title><style>";
  // kStyleStart leaves the style element open; the text appended next adds this page's own rules
  // and closes it. error_page relies on the same arrangement.
  page.append(kStyleStart)
      .append(
          "h2{color:#1a1a2e;margin-top:0}code{background:#f0f0f0;padding:4px 8px;"
          "border-radius:4px;font-size:14px;word-break:break-all}.token{display:block;"
          "margin:16px 0;padding:12px;background:#e8f5e9;border-radius:8px;"
          "font-family:monospace;font-size:15px;word-break:break-all}.cmd{display:block;"
          "margin:12px 0;padding:12px;background:#e3f2fd;border-radius:8px;"
          "font-family:monospace;font-size:13px;word-break:break-all}</style></head><body>"
          "<div class=\"card\"><h2>Authentication Successful</h2><p>Your VPN token:</p>"
          "<span class=\"token\">")
      .append(token)
      .append("</span><p>Connect with:</p><span class=\"cmd\">vpn-client --server ")
      .append(server)
      .append(" --token ")
      .append(token)
      .append(" --internet</span></div></body></html>");
  return page;
}

std::string error_page(std::string_view message) {
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>VPN Auth Error</title><style>";
  page.append(kStyleStart)
      .append(
          "h2{color:#c62828;margin-top:0}</style></head><body><div class=\"card\">"
          "<h2>Authentication Failed</h2><p>")
      .append(html_escape(message))
      .append("</p></div></body></html>");
  return page;
}

std::string html_response(uint16_t status, std::string_view page) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out.append(reason_of(status))
      .append("\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: ")
      .append(std::to_string(page.size()))
      .append("\r\nconnection: close\r\n\r\n")
      .append(page);
  return out;
}

std::string redirect_response(std::string_view location) {
  std::string out = "HTTP/1.1 302 Found\r\nlocation: ";
  // The explicit zero length tells the browser that no body follows the blank line.
  out.append(location).append("\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
  return out;
}

}  // namespace vpn::oauth
