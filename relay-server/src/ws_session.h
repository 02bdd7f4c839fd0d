// One push connection: accepts the upgrade, writes queued frames in order,
// pings the client and closes the connection once it has been silent too long.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "relay_context.h"
#include "ws_hub.h"

namespace qn::relay {

struct WsAdmission {
  std::string user_id;
  std::string platform;
  std::string version;
  bool authenticated = false;
};

// Must be owned by a shared_ptr before start() runs: start() and each asynchronous operation take
// shared_from_this(), which keeps the session alive until its last handler has run.
class WsSession final : public PushTarget, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(boost::asio::ip::tcp::socket&& socket, RelayContext& ctx, WsAdmission admission,
            std::string remote);

  // Completes the handshake of `request` (already authenticated).
  void start(boost::beast::http::request<boost::beast::http::string_body> request,
             std::chrono::steady_clock::time_point received);

  const std::string& user_id() const override { return admission_.user_id; }
  const std::string& remote() const override { return remote_; }
  bool authenticated() const override { return admission_.authenticated; }
  // Posts to the socket's executor, so callers on other threads never touch the queue directly.
  // Frames sent before the handshake ends wait there.
  void send(std::shared_ptr<const std::string> frame) override;
  void close() override;

 private:
  void on_accept(boost::beast::error_code ec, std::chrono::steady_clock::time_point received);
  void read_next();
  void on_read(boost::beast::error_code ec);
  void arm_ping_timer();
  void on_ping_timer(boost::beast::error_code ec);
  void write_next();
  void on_write(boost::beast::error_code ec);
  // Closes the socket but does not leave the hub: the pending read then fails, and on_read() calls
  // finish(), which does.
  void shut_socket();
  void finish();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  RelayContext& ctx_;
  WsAdmission admission_;
  std::string remote_;
  boost::beast::flat_buffer buffer_;
  boost::asio::steady_timer ping_timer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_bytes_ = 0;
  // Beast allows one message write at a time, so write_next() returns while this is set and
  // on_write() starts the next frame.
  bool writing_ = false;
  bool pinging_ = false;
  bool open_ = false;
  bool finished_ = false;
  // Renewed by messages and control frames, pongs included; compared with the idle timeout at each
  // ping tick.
  std::chrono::steady_clock::time_point last_heard_;
};

}  // namespace qn::relay
