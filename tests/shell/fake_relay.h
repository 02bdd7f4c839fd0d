// A scripted stand-in for the relay, for tests of behaviour the real relay
// never shows (frames that are not JSON, binary frames, a missing challenge
// endpoint, a forged bundle): canned HTTP answers by path, a WebSocket
// endpoint that sends a fixed list of frames, and a record of every request,
// served by the tests' scripted HTTP server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scripted_http_server.h"

namespace qn::test {

class FakeRelay {
 public:
  using Frame = test::Frame;
  using Request = ReceivedRequest;

  FakeRelay();
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::string host() const;  // "127.0.0.1:{port}"

  // The answer to GET/POST of `path` (query ignored); unknown paths get 404.
  void answer(const std::string& path, int status, const std::string& body);
  // Answers of GET `path` taken one per request, the last one repeated.
  void answer_sequence(const std::string& path, std::vector<std::string> bodies);

  // The next request to `path` is recorded at once but answered only after
  // release_held() (or the relay's end); later requests are answered as usual.
  void hold_next(const std::string& path);
  void release_held();
  // Requests being held right now (recorded, not yet answered).
  std::size_t holding() const;

  // Every WebSocket connection receives `frames`, then is closed by the server
  // when `close_after` is set, or held open until the client leaves.
  void websocket(std::vector<Frame> frames, bool close_after);

  std::vector<Request> requests() const;
  std::vector<std::string> websocket_targets() const;
  std::size_t count(const std::string& method, const std::string& path_prefix) const;

  // Waits until `done` holds (checked whenever a request arrives); false
  // after `limit`, which only bounds a broken test.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::seconds limit = std::chrono::seconds(20));

 private:
  Reply answer_to(const ReceivedRequest& request);
  void hold_if_asked(const std::string& path);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::map<std::string, std::deque<std::string>> sequences_;
  std::vector<Frame> frames_;
  bool close_after_ = true;
  std::map<std::string, int> holds_;  // path -> requests still to hold
  bool released_ = false;
  bool stopping_ = false;
  std::size_t holding_ = 0;
  // Last, so that it stops serving before the script above goes away.
  std::unique_ptr<ScriptedHttpServer> server_;
};

}  // namespace qn::test
