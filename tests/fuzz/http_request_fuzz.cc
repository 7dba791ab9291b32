// Fuzzes the control server's request reader: request line, header lines with their limits,
// Content-Length, bearer extraction, client address, body reading and {key} segment decoding.
// Byte 0 picks how the input is chunked (reads of 1..256 bytes), byte 1 when the deadline passes.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "control/dispatch.h"
#include "control/request.h"
#include "util/utf8.h"

using namespace vpn::control;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both option bytes must be present, since the code below reads data[0] and data[1] and takes
  // the rest from data + 2.
  if (size < 2) return 0;
  size_t chunk = static_cast<size_t>(data[0]) + 1;
  // A value of 3 lets the deadline callback answer false three times and true from the fourth call
  // on; 0 is late at the first call, and 0xFF practically never.
  size_t late_after = data[1] == 0xFF ? SIZE_MAX : data[1];
  std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  MemorySource source(bytes, chunk);
  BufferedReader reader(source);
  size_t asked = 0;
  HeadOutcome out = read_request_head(reader, [&] { return asked++ >= late_after; });
  if (out.refusal) {
    uint16_t s = out.refusal->status;
    // A refused head must carry one of these three statuses, and its fields are not examined
    // further.
    if (s != 400 && s != 431 && s != 408) std::abort();
    return 0;
  }
  const RequestHead& head = out.head;
  if (!vpn::is_valid_utf8(head.method) || !vpn::is_valid_utf8(head.path)) std::abort();
  if (head.headers.size() > kMaxHeaderLines) std::abort();
  size_t total = 0;
  // Stays 0 without a readable Content-Length; with several, the last one must match the parsed
  // head.
  uint64_t last_length = 0;
  for (const std::string& h : head.headers) {
    if (h.size() >= kHeaderLineLimit || !vpn::is_valid_utf8(h)) std::abort();
    total += h.size();
    if (auto cl = content_length_of(h)) last_length = *cl;
  }
  if (total > kMaxHeaderBytes || last_length != head.content_length) std::abort();

  auto token = bearer_token(head.headers);
  if (token && (token->empty() || !vpn::is_valid_utf8(*token))) std::abort();
  sockaddr_storage peer{};
  auto* a = reinterpret_cast<sockaddr_in*>(&peer);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string client = client_address(&peer, head.headers);
  if (client.empty() || client.size() > 45) std::abort();

  // Checking the limit first bounds the size asked of read_exact. A missing body is accepted, but
  // a returned one must have the full length.
  if (head.content_length != 0 && head.content_length <= kMaxBodyBytes) {
    auto body = reader.read_exact(static_cast<size_t>(head.content_length));
    if (body && body->size() != head.content_length) std::abort();
    if (body && !vpn::is_valid_utf8(vpn::to_utf8_lossy(*body))) std::abort();
  }
  // The path passed the UTF-8 check above, yet an escape such as %FF can decode to an invalid
  // byte, so the key is checked again.
  std::string key = decode_segment(head.path);
  if (!vpn::is_valid_utf8(key) || key.size() > 2 * head.path.size()) std::abort();
  return 0;
}
