// A small HTTP/1.1 server on a free loopback port, run on its own thread, for
// tests that need a relay that answers exactly as told (or not at all).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qn::test {

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Value of the first header with this name (case-insensitive), or "".
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct Reply {
  std::string raw;    // written as is, then the connection is closed
  bool hang = false;  // accept the request and never answer
  // When set, `raw` from byte `trickle_from` on is written one byte per
  // interval (a relay that trickles its answer); what comes before goes at once.
  std::chrono::milliseconds trickle{0};
  std::size_t trickle_from = 0;

  static Reply status(int code, const std::string& body = "",
                      const std::string& content_type = "application/json");
  static Reply redirect(const std::string& location);
  static Reply silent() { return Reply{"", true}; }
  // A success status promising a long body, trickled from the start or only
  // once the headers are through (the silence limit ignores header bytes).
  static Reply trickling(std::chrono::milliseconds interval, bool headers_at_once);
};

class LocalHttpServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  explicit LocalHttpServer(Handler handler);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<ReceivedRequest> requests() const;

 private:
  void run();
  bool wait_readable(int fd);
  void write_slowly(int fd, const std::string& data, std::chrono::milliseconds interval);
  bool read_request(int fd, ReceivedRequest& out);

  Handler handler_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> requests_;
  std::vector<int> held_;  // connections of silent replies, closed at the end
  std::thread thread_;
};

}  // namespace qn::test
