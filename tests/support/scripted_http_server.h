// A small HTTP/1.1 and WebSocket server on a free loopback port, for tests of
// the transport: every request is recorded and answered exactly as the test's
// handler says, byte for byte, late, slowly, or not at all. Each connection is
// served on its own thread, so handlers must be safe to call concurrently.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  bool upgrade = false;  // asks for a WebSocket

  // Value of the first header with this name (case-insensitive), or "".
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct Frame {
  bool text = true;
  std::string data;
};

struct Reply {
  std::string raw;    // written as is, then the connection is closed
  bool hang = false;  // accept the request and never answer
  // When set, `raw` from byte `trickle_from` on is written one byte per
  // interval (a relay that trickles its answer); what comes before goes at once.
  std::chrono::milliseconds trickle{0};
  std::size_t trickle_from = 0;
  // The connection stays open for the client's next request, unless the
  // client asked to close it.
  bool keep_alive = false;
  // For a WebSocket request: accept it and send these frames, then close it
  // (`close_after`) or hold it open until the client leaves.
  std::optional<std::vector<Frame>> frames{};
  bool close_after = true;

  static Reply status(int code, const std::string& body = "",
                      const std::string& content_type = "application/json");
  // A JSON answer on a connection that stays open.
  static Reply kept_alive(int code, const std::string& body);
  static Reply redirect(const std::string& location);
  static Reply silent() { return Reply{"", true}; }
  // A success status promising a long body, trickled from the start or only
  // once the headers are through (the silence limit ignores header bytes).
  static Reply trickling(std::chrono::milliseconds interval, bool headers_at_once);
  static Reply websocket(std::vector<Frame> frames, bool close_after);
};

class ScriptedHttpServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  explicit ScriptedHttpServer(Handler handler);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<ReceivedRequest> requests() const;

  // Waits until `done` holds, checked whenever a request arrives and every
  // few milliseconds; false after `limit`, which only bounds a broken test.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::seconds limit = std::chrono::seconds(20)) const;

 private:
  struct Impl;
  Handler handler_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace qn::test
