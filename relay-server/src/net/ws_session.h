// One push connection: accepts the upgrade, writes queued frames in order,
// pings the client and closes the connection once it has been silent too long.
// An authenticated connection also delivers the user's held messages, oldest
// first, through its push window (push_window.h), and takes its user's posts
// and acknowledgements (push_requests.h).
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "api/commit_burst.h"
#include "api/relay_context.h"
#include "api/ws_admission.h"
#include "hub/push_window.h"
#include "hub/ws_hub.h"
#include "net/gather_stream.h"

namespace qn::relay {

class WsSession final : public PushTarget, public std::enable_shared_from_this<WsSession> {
 public:
  // `slot` is the connection's place under the connection limit, held while it lives.
  WsSession(boost::asio::ip::tcp::socket&& socket, RelayContext& ctx, WsAdmission admission,
            std::shared_ptr<void> slot);

  // Completes the handshake of `request` (already authenticated).
  void start(boost::beast::http::request<boost::beast::http::string_body> request,
             std::chrono::steady_clock::time_point received);

  const std::string& user_id() const override { return admission_.user_id; }
  void send(std::shared_ptr<const std::string> frame) override;
  void deliver(const HeldFrame& message) override;
  void acknowledged(std::int64_t seq) override;
  void wake(std::int64_t seq) override;
  void close() override;

 private:
  void on_accept(boost::beast::error_code ec, std::chrono::steady_clock::time_point received);
  void read_next();
  void on_read(boost::beast::error_code ec);
  // Answers the text frame in the read buffer: a post or an acknowledgement.
  void handle_request();
  void arm_ping_timer();
  void on_ping_timer(boost::beast::error_code ec);
  void enqueue(std::shared_ptr<const std::string> frame, std::int64_t seq);
  void write_next();
  void on_write(boost::beast::error_code ec);
  // Lets the frames gathered below the WebSocket layer go once the queue has
  // stayed empty through the handlers already waiting (answers of one commit
  // arrive as separate handlers, and go out together).
  void uncork_soon();
  // Reads held messages from storage while the window has room and storage may
  // have more for this connection: one read at a time, on a storage thread;
  // `on_held` takes its rows (none: the read failed) back on this connection.
  void refill();
  void on_held(std::optional<std::vector<HeldMessage>> rows, std::size_t wanted);
  // An unauthenticated connection gets live messages only: this one, if held.
  // Read one at a time, in the order they were stored.
  void push_live_from_storage(std::int64_t seq);
  void read_next_live();
  // Runs `read` on a storage thread and hands its rows to `done` on this
  // connection. False when the storage threads are too far behind.
  bool read_held(std::function<std::vector<HeldMessage>()> read,
                 std::function<void(std::optional<std::vector<HeldMessage>>)> done);
  void arm_expiry(std::chrono::steady_clock::time_point when);
  void on_expiry(boost::beast::error_code ec);
  void shut_socket();
  void finish();

  boost::beast::websocket::stream<GatherStream> ws_;
  RelayContext& ctx_;
  WsAdmission admission_;
  std::shared_ptr<void> slot_;
  boost::beast::flat_buffer buffer_;
  boost::asio::steady_timer ping_timer_;
  boost::asio::steady_timer expiry_timer_;
  std::optional<std::chrono::steady_clock::time_point> expiry_armed_;
  PushWindow window_;
  CommitTrail commit_trail_;
  struct Queued {
    std::shared_ptr<const std::string> frame;
    std::int64_t seq = 0;  // held message number; 0 for other frames
  };
  std::deque<Queued> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t requests_in_flight_ = 0;
  bool reading_ = false;     // a read of held messages is under way
  bool read_again_ = false;  // and something may have been stored since it began
  std::deque<std::int64_t> live_waiting_;  // unauthenticated: numbers still to read
  bool read_paused_ = false;
  bool writing_ = false;
  bool uncork_posted_ = false;
  bool pinging_ = false;
  bool open_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point last_heard_;
};

}  // namespace qn::relay
