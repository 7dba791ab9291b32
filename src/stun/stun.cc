// STUN prober, per server: bind 0.0.0.0:0, 3 s timeout, resolve, send the Binding request, one
// receive, check type / cookie / transaction, walk the attributes for (XOR-)MAPPED-ADDRESS.
#include "stun/stun.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "util/fd.h"
#include "util/log.h"

namespace vpn::stun {
namespace {

// Spreads the low time bits over the last four transaction bytes; any odd constant serves.
constexpr uint32_t kTxidMultiplier = 0x9E3779B1;

// Bytes are in network order, high byte first: 0x21, 0x12 gives 0x2112. The caller makes sure that
// two bytes are readable.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  // Each high byte is widened before its shift; as a plain int, a first byte of 0x80 or more would
  // be shifted into the sign bit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint64_t unix_nanos() {
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value; it
  // becomes 0.
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

uint64_t unix_seconds() { return unix_nanos() / 1000000000ULL; }

// Reads an address attribute's value: family in byte 1, port in bytes 2-3, address from byte 4.
// Each size check comes before the reads that depend on it.
Result<peer::Endpoint> decode_address(std::span<const uint8_t> v, bool xored,
                                      const TransactionId& txid) {
  if (v.size() < 4) return Error{"short address attribute"};
  peer::Endpoint e;
  uint16_t port = be16(v.data() + 2);
  // The port is masked with the cookie's upper half, 0x2112: port 51820 (0xCA6C) arrives as
  // 0xEB7E, and the same XOR restores it.
  if (xored) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  e.port = port;
  if (v[1] == 0x01) {
    if (v.size() < 8) return Error{"short IPv4 address"};
    uint32_t a = be32(v.data() + 4);
    if (xored) a ^= kMagicCookie;
    return peer::Endpoint::v4(a, port);
  }
  if (v[1] == 0x02) {
    if (v.size() < 20) return Error{"short IPv6 address"};
    e.family = AF_INET6;
    // The IPv6 mask is the cookie in network order followed by the 12 transaction bytes, so
    // decoding needs the request's own txid.
    std::array<uint8_t, 16> pad{0x21, 0x12, 0xA4, 0x42};
    std::memcpy(pad.data() + 4, txid.data(), 12);
    for (size_t i = 0; i < 16; ++i) e.addr[i] = static_cast<uint8_t>(v[4 + i] ^ (xored ? pad[i] : 0));
    return e;
  }
  return Error{"unknown address family"};
}

}  // namespace

// The comparison and the update share one exclusive lock, so a reader sees endpoint and time from
// the same discovery. The time advances even when the endpoint is unchanged, and the previous
// endpoint is returned either way, empty only on the first success.
std::pair<bool, std::optional<peer::Endpoint>> StunStatus::record_success(const peer::Endpoint& e,
                                                                          uint64_t unix_now) {
  std::unique_lock lock(mutex_);
  auto previous = view_.endpoint;
  bool changed = !previous || !(*previous == e);
  view_.endpoint = e;
  view_.last_update = unix_now;
  discoveries_.fetch_add(1, std::memory_order_relaxed);
  return {changed, previous};
}

std::array<uint8_t, 20> binding_request(uint64_t t, TransactionId& txid) {
  std::array<uint8_t, 20> m{};
  m[0] = 0x00;
  m[1] = 0x01;  // Binding Request, length 0
  m[4] = 0x21;
  m[5] = 0x12;
  m[6] = 0xA4;
  m[7] = 0x42;
  for (int i = 0; i < 8; ++i) m[8 + i] = static_cast<uint8_t>(t >> (56 - 8 * i));
  // The product wraps modulo 2^32. An odd multiplier maps different low words to different tails:
  // 1 gives 0x9E3779B1, 2 gives 0x3C6EF362.
  uint32_t tail = static_cast<uint32_t>(t) * kTxidMultiplier;
  for (int i = 0; i < 4; ++i) m[16 + i] = static_cast<uint8_t>(tail >> (24 - 8 * i));
  std::memcpy(txid.data(), m.data() + 8, 12);
  return m;
}

Result<peer::Endpoint> parse_binding_response(std::span<const uint8_t> d,
                                              const TransactionId& txid) {
  if (d.size() < 20) return Error{"short response"};
  if (be16(d.data()) != 0x0101) return Error{"not a Binding Success Response"};
  if (be32(d.data() + 4) != kMagicCookie) return Error{"bad magic cookie"};
  if (std::memcmp(d.data() + 8, txid.data(), 12) != 0) return Error{"transaction ID mismatch"};
  // The walk ends at the declared length or at the end of the received bytes, whichever is first,
  // so a length field that claims too much can't cause a read past the datagram.
  const size_t end = std::min(d.size(), size_t{20} + be16(d.data() + 2));
  size_t off = 20;
  while (off + 4 <= end) {
    uint16_t type = be16(d.data() + off);
    size_t len = be16(d.data() + off + 2);
    size_t value = off + 4;
    if (value + len > end) break;
    // The first attribute of either type decides the result, even when decoding it fails. Only
    // type 0x0020 is masked.
    if (type == 0x0001 || type == 0x0020) {
      return decode_address(d.subspan(value, len), type == 0x0020, txid);
    }
    // Values are padded to four bytes but `len` excludes the padding: with off 20 and len 5, the
    // value starts at 24 and the next attribute at 32.
    off = value + ((len + 3) & ~size_t{3});
  }
  return Error{"no mapped address"};
}

Result<peer::Endpoint> probe(const std::string& server, std::chrono::milliseconds timeout) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return Error{std::strerror(errno)};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return Error{std::strerror(errno)};
  }
  // 1500 ms becomes 1 s and 500000 us. The timeout must be at least 1 ms, since a zero timeval
  // makes recv wait without limit.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return Error{std::strerror(errno)};
  }

  sockaddr_storage target{};
  socklen_t target_len = 0;
  if (auto literal = peer::parse_socket_literal(server)) {
    target_len = literal->to_sockaddr(target);
  } else {
    // The last colon separates the port, because a bracketed IPv6 host has colons of its own; the
    // brackets are removed for getaddrinfo.
    size_t colon = server.rfind(':');
    if (colon == std::string::npos) return Error{"invalid server address"};
    std::string host = server.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), server.substr(colon + 1).c_str(), &hints, &res);
    if (rc != 0) return Error{::gai_strerror(rc)};
    if (!res) return Error{"no address"};
    // Only the first result is used, copied out before the list is freed.
    std::memcpy(&target, res->ai_addr, res->ai_addrlen);
    target_len = res->ai_addrlen;
    ::freeaddrinfo(res);
  }

  TransactionId txid;
  auto request = binding_request(unix_nanos(), txid);
  if (::sendto(s.get(), request.data(), request.size(), MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&target), target_len) < 0) {
    return Error{std::strerror(errno)};
  }
  std::array<uint8_t, 512> buf;
  // There is one receive and no resend: a timeout returns an error here, and a datagram that fails
  // the parser's checks ends the probe too.
  ssize_t n = ::recv(s.get(), buf.data(), buf.size(), 0);
  if (n < 0) return Error{std::strerror(errno)};
  return parse_binding_response(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)),
                                txid);
}

bool run_cycle(const std::vector<std::string>& servers, StunStatus& status,
               std::chrono::milliseconds timeout) {
  for (const auto& server : servers) {
    auto found = probe(server, timeout);
    if (!found) {
      // Counts failed servers, not failed cycles: two dead servers before a working one add 2, and
      // the cycle still returns true.
      status.record_failure();
      log_line("[vpn-stun] " + server + " failed");
      continue;
    }
    auto [changed, previous] = status.record_success(*found, unix_seconds());
    if (changed) {
      std::string old = previous ? "Some(" + previous->to_text() + ")" : "None";
      log_line("[vpn-stun] endpoint changed: " + old + " -> " + found->to_text());
    }
    return true;
  }
  log_line("[vpn-stun] all servers failed");
  return false;
}

void run_stun_prober(std::vector<std::string> servers, std::shared_ptr<StunStatus> status,
                     uint64_t interval_secs) {
  for (;;) {
    (void)run_cycle(servers, *status, std::chrono::seconds(3));
    // The pause starts after the cycle ends, so the period is the interval plus the time spent
    // probing.
    std::this_thread::sleep_for(std::chrono::seconds(interval_secs));
  }
}

}  // namespace vpn::stun
