// One serving tunnel connection's state and frame handlers: the receive buffer and its parser,
// OPEN (control streams joined to the control server, relay streams as virtual endpoints in the
// packet hub), DATA, CLOSE, PING, DATAGRAMS, and the control streams' reader threads. The
// connection thread owns the TLS connection and feeds received bytes here; everything meant for
// the tunnel service goes through outbound().
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "packet_chan/packet_hub.h"
#include "tunnel/frame_protection.h"
#include "tunnel/outbound_queue.h"

namespace vpn::tunnel {

// Where control streams are joined: the control server's address, nullopt while unknown.
using ControlAddress = std::function<std::optional<sockaddr_storage>()>;

// The virtual endpoint of relay stream `stream_id`: 127.127.A.B:P from the id's bytes A, B and
// its low 16 bits P.
peer::Endpoint relay_endpoint(uint32_t stream_id);

class Connection {
 public:
  // `key` is present when the tunnel token is non-empty; DATA payloads are then sealed.
  Connection(std::optional<FrameKey> key, packet_chan::PacketHub& hub, ControlAddress control);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Appends bytes read from the tunnel and handles every complete frame in order. False when a
  // header announces more than kMaxPayload bytes: the byte stream is no longer in frame and the
  // connection must end.
  bool receive(std::span<const uint8_t> bytes);

  OutboundQueue& outbound();

  // The end of the connection: sets dead, removes the relay streams' virtual endpoints from the
  // packet hub and shuts the local connections down so that their reader threads end at once.
  // Idempotent; the destructor calls it.
  void end();
  bool dead() const;

  // For tests: streams recorded, reader threads still running, bytes waiting in the buffer.
  size_t control_streams() const;
  size_t relay_streams() const;
  size_t running_readers() const;
  size_t buffered() const { return buffer_.size(); }

  struct Shared;

 private:
  void handle(uint8_t type, uint32_t stream_id, std::span<const uint8_t> payload);
  void on_open(uint32_t stream_id, std::span<const uint8_t> payload);
  void on_data(uint32_t stream_id, std::span<const uint8_t> payload);
  void on_close(uint32_t stream_id);
  void on_datagrams(uint32_t stream_id, std::span<const uint8_t> payload);
  // A DATA reply (sealed when a key exists) followed by CLOSE.
  void reply_and_close(uint32_t stream_id, std::string_view reply);

  std::shared_ptr<Shared> shared_;
  packet_chan::PacketHub& hub_;
  ControlAddress control_;
  std::vector<uint8_t> buffer_;  // received bytes not yet consumed as whole frames
  size_t consumed_ = 0;          // bytes at the front of buffer_ already handled
};

}  // namespace vpn::tunnel
