// One HTTP connection: reads requests (keep-alive), answers them through the
// router, and hands an accepted /ws upgrade over to a WsSession.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "api/relay_context.h"
#include "api/ws_admission.h"
#include "common/json_errors.h"

namespace qn::relay {

// Requests larger than this are refused with 413 before the body is read.
inline constexpr std::size_t kMaxRequestBody = 256 * 1024;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // `slot` is the connection's place under the connection limit, held while it
  // lives (and handed on to the push connection it may become).
  HttpSession(boost::asio::ip::tcp::socket&& socket, RelayContext& ctx,
              std::shared_ptr<void> slot);
  void run();

 private:
  using Clock = std::chrono::steady_clock;

  void read_next();
  void on_read(boost::beast::error_code ec);
  void handle_push_upgrade(boost::beast::http::request<boost::beast::http::string_body>&& req,
                           Request&& request, Clock::time_point received);
  // The rest of the upgrade once the admission (which reads storage) is decided.
  void finish_push_upgrade(boost::beast::http::request<boost::beast::http::string_body>&& req,
                           std::variant<WsAdmission, Response>&& verdict,
                           Clock::time_point received);
  void reply(const Response& response, unsigned http_version, bool keep_alive,
             std::string_view method, std::string_view path, Clock::time_point received);
  // The answer is a file from disk (Response::file).
  void reply_file(const Response& response, unsigned http_version, bool keep_alive,
                  std::string_view method, std::string_view path, Clock::time_point received);
  void linger_close();
  void drain_input(std::size_t drained);

  boost::beast::tcp_stream stream_;
  RelayContext& ctx_;
  std::shared_ptr<void> slot_;
  std::string peer_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::string discard_;
};

}  // namespace qn::relay
