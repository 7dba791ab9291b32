// A relay server on a loopback port with a hand-moved clock, and raw TCP clients that speak the
// frame format byte by byte.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/test_support.h"
#include "control/http_server.h"
#include "relay/relay_server.h"

namespace vpn::relay::testing {

class ManualTime final : public TimeSource {
 public:
  Clock::time_point now() const override { return start_ + std::chrono::seconds(offset_.load()); }
  void advance(std::chrono::seconds s) { offset_.fetch_add(s.count()); }

 private:
  Clock::time_point start_ = Clock::now();
  std::atomic<int64_t> offset_{0};
};

inline Key key_of(uint8_t fill) {
  Key k;
  k.fill(fill);
  return k;
}

inline std::string bytes(const void* p, size_t n) { return {static_cast<const char*>(p), n}; }

// Type, 4-byte length as given (not necessarily the payload's), payload.
inline std::string frame(uint8_t type, uint32_t length, const std::string& payload) {
  auto h = frame_header(static_cast<FrameType>(type), length);
  return bytes(h.data(), h.size()) + payload;
}
inline std::string frame(uint8_t type, const std::string& payload) {
  return frame(type, static_cast<uint32_t>(payload.size()), payload);
}
inline std::string register_frame(const Key& k, const std::string& secret = "") {
  std::string p = bytes(k.data(), k.size());
  if (!secret.empty()) {
    auto proof = registration_proof(secret, k);
    p += bytes(proof.data(), proof.size());
  }
  return frame(1, p);
}
inline std::string data_frame(const Key& to, const std::string& data) {
  return frame(2, bytes(to.data(), to.size()) + data);
}

class Client {
 public:
  explicit Client(uint16_t port) : fd_(vpn::testing::connect_loopback(port)) {
    timeval tv{5, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool send(const std::string& b) { return vpn::testing::send_all(fd_.get(), b); }
  // Exactly n bytes, or what arrived before the end / the 5 s timeout.
  std::string read(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_.get(), out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // One whole frame: header and payload.
  std::string read_frame() {
    std::string h = read(kHeaderSize);
    if (h.size() < kHeaderSize) return h;
    uint32_t len = uint32_t(uint8_t(h[1])) << 24 | uint32_t(uint8_t(h[2])) << 16 |
                   uint32_t(uint8_t(h[3])) << 8 | uint8_t(h[4]);
    return h + read(len);
  }
  // True when the relay closed the connection (end of stream within the timeout).
  bool closed() {
    char c;
    return ::recv(fd_.get(), &c, 1, 0) == 0;
  }
  // True when nothing arrives within `ms` and the connection is still open.
  bool quiet(int ms = 150) {
    timeval tv{0, ms * 1000};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    ssize_t r = ::recv(fd_.get(), &c, 1, MSG_PEEK);
    timeval back{5, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &back, sizeof back);
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

class RelayFixture {
 public:
  explicit RelayFixture(RelayOptions options = {}) {
    auto listener = control::bind_listener("127.0.0.1:0");
    EXPECT_TRUE(listener.ok());
    port_ = control::bound_port(listener->get());
    options.time = time_;
    server_ = std::make_shared<RelayServer>(std::move(*listener), std::move(options));
    accept_ = std::thread([s = server_] { s->serve(); });
  }
  ~RelayFixture() {
    server_->stop();
    accept_.join();
  }
  uint16_t port() const { return port_; }
  RelayServer& server() { return *server_; }
  ManualTime& time() { return *time_; }
  bool registered(const Key& k) { return server_->registry().find(k) != nullptr; }
  // Registration happens on the connection's thread: wait until it shows (or not).
  bool wait_registered(const Key& k, bool want = true) {
    return vpn::testing::wait_until([&] { return registered(k) == want; }, std::chrono::seconds(5));
  }

 private:
  std::shared_ptr<ManualTime> time_ = std::make_shared<ManualTime>();
  uint16_t port_ = 0;
  std::shared_ptr<RelayServer> server_;
  std::thread accept_;
};

}  // namespace vpn::relay::testing
