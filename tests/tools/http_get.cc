// Makes one request with the node's HttpClient and prints the outcome on standard output:
// "{status}\n{body}" or "error: {text}". Used by end-to-end scripts and by hand.
//   http_get <url> [bearer]
#include <cstdio>
#include <string>

#include "http/http_client.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: http_get <url> [bearer]\n");
    return 2;
  }
  vpn::http::Request req{.method = "GET", .url = argv[1]};
  if (argc > 2) req.bearer = argv[2];
  auto r = vpn::http::HttpClient{}.request(req);
  if (!r) {
    std::printf("error: %s\n", r.error_text().c_str());
    return 1;
  }
  std::printf("%u\n%s", r->status, r->body.c_str());
  return 0;
}
