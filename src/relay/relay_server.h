// Relay server: clients keep one TCP connection each, register a key on it and send DATA frames
// to other registered keys; the relay copies each frame to the destination's connection with the
// destination key replaced by the sender's. One thread per connection (at most
// kMaxConnections), one accept thread, one sweeper thread.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "relay/frame.h"
#include "relay/registry.h"
#include "util/env.h"
#include "util/fd.h"

namespace vpn::relay {

// Limits of the relay, each chosen once here (the README's reference lists them).
constexpr size_t kMaxConnections = 1000;             // the next client is accepted and closed
constexpr std::chrono::seconds kReceiveTimeout{90};  // a client silent this long is closed
constexpr std::chrono::seconds kReceiveTick{1};      // a waiting reader checks the clock this often
constexpr std::chrono::seconds kWriteTimeout{5};     // a destination not reading this long is cut
constexpr std::chrono::seconds kSweepEvery{30};

// Monotonic time, injectable so that tests move it.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point now() const = 0;
};
std::shared_ptr<const TimeSource> steady_time();

// The registration secret: RELAY_AUTH_SECRET when set (set but empty: none); unset, the fallback
// (the self-hosted tunnel token) when not empty. An empty result means no secret.
std::string decide_secret(const EnvReader& env, std::string_view fallback);

struct RelayOptions {
  std::string secret;  // empty: registrations are not authenticated
  std::chrono::milliseconds receive_timeout = kReceiveTimeout;  // on `time`, since the last frame
  std::chrono::milliseconds receive_tick = kReceiveTick;        // real time between clock checks
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  size_t max_connections = kMaxConnections;
  std::shared_ptr<const TimeSource> time = steady_time();
};

class RelayServer : public std::enable_shared_from_this<RelayServer> {
 public:
  RelayServer(UniqueFd listener, RelayOptions options);
  ~RelayServer();

  // Accepts until stop(); each connection runs on a detached thread that shares this object.
  void serve();
  void stop();

  // The connection thread body.
  void serve_connection(UniqueFd socket);

  // One sweeper step: removes the registrations that are not live. Returns how many went.
  size_t sweep_once() { return registry_.sweep(now()); }

  RelayRegistry& registry() { return registry_; }
  const RelayOptions& options() const { return options_; }
  Clock::time_point now() const { return options_.time->now(); }
  size_t connections() const { return connections_.load(std::memory_order_relaxed); }

 private:
  UniqueFd listener_;
  RelayOptions options_;
  RelayRegistry registry_;
  std::atomic<size_t> connections_{0};
  std::atomic<bool> stopping_{false};
};

// One client's side of the protocol: parses what the client sent and does what each frame says.
// Owns the connection's registration and removes it (and only it) when the connection ends.
// Consecutive DATA frames to one destination are rewritten where they lie and written together,
// under one acquisition of its write lock, before the next frame of another kind or destination
// and before received() returns.
class RelayConnection {
 public:
  RelayConnection(RelayServer& server, int socket) : server_(server), socket_(socket) {}
  ~RelayConnection();
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  // Where the next receive from the client goes.
  std::span<uint8_t> space() { return frames_.space(); }

  struct Received {
    size_t frames;  // whole frames handled
    bool open;      // false ends the connection
  };
  // Handles every whole frame that `n` bytes received into space() complete.
  Received received(size_t n);

 private:
  // The DATA frames waiting for one destination: runs of adjacent frames in frames_.
  static constexpr int kMaxRuns = 64;
  struct Outgoing {
    Key key{};
    std::shared_ptr<RelayConn> to;  // null: nothing waits
    iovec runs[kMaxRuns];
    int count = 0;
  };

  bool handle(const Frame& frame);
  bool on_register(std::span<const uint8_t> payload);
  void on_data(const Frame& frame);
  void write_out();  // writes what waits, keeping the destination
  void flush();      // writes what waits and lets the destination go

  RelayServer& server_;
  int socket_;  // owned by the connection thread
  Key key_{};
  std::shared_ptr<RelayConn> mine_;  // this connection's registration, when it has one
  FrameBuffer frames_;
  Outgoing out_;
};

// The relay server thread body: binds `listen`, decides the secret, logs, starts the sweeper and
// accepts forever. A bind failure logs and returns.
void run_relay_server(const std::string& listen, const std::string& fallback_secret);

}  // namespace vpn::relay
