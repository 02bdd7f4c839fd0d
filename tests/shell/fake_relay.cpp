#include "fake_relay.h"

namespace qn::test {

FakeRelay::FakeRelay()
    : server_(std::make_unique<ScriptedHttpServer>(
          [this](const ReceivedRequest& r) { return answer_to(r); })) {}

FakeRelay::~FakeRelay() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  server_.reset();
}

// Runs on the connection's thread, before the answer is chosen.
void FakeRelay::hold_if_asked(const std::string& path) {
  std::unique_lock lock(mu_);
  auto it = holds_.find(path);
  if (it == holds_.end() || it->second == 0) return;
  --it->second;
  ++holding_;
  cv_.notify_all();
  // Bounded only so that a broken test ends.
  cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_ || stopping_; });
  --holding_;
}

Reply FakeRelay::answer_to(const ReceivedRequest& request) {
  if (request.upgrade) {
    std::lock_guard lock(mu_);
    return Reply::websocket(frames_, close_after_);
  }
  const std::string path = request.target.substr(0, request.target.find('?'));
  hold_if_asked(path);
  std::lock_guard lock(mu_);
  if (auto seq = sequences_.find(path); seq != sequences_.end() && !seq->second.empty()) {
    std::string body = seq->second.front();
    if (seq->second.size() > 1) seq->second.pop_front();
    return Reply::kept_alive(200, body);
  }
  if (auto it = answers_.find(path); it != answers_.end()) {
    return Reply::kept_alive(it->second.first, it->second.second);
  }
  return Reply::kept_alive(404, R"({"error":"not found"})");
}

std::string FakeRelay::host() const { return server_->host(); }

void FakeRelay::answer(const std::string& path, int status, const std::string& body) {
  std::lock_guard lock(mu_);
  answers_[path] = {status, body};
}

void FakeRelay::answer_sequence(const std::string& path, std::vector<std::string> bodies) {
  std::lock_guard lock(mu_);
  sequences_[path] = std::deque<std::string>(bodies.begin(), bodies.end());
}

void FakeRelay::hold_next(const std::string& path) {
  std::lock_guard lock(mu_);
  holds_[path] += 1;
  released_ = false;
}

void FakeRelay::release_held() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

std::size_t FakeRelay::holding() const {
  std::lock_guard lock(mu_);
  return holding_;
}

void FakeRelay::websocket(std::vector<Frame> frames, bool close_after) {
  std::lock_guard lock(mu_);
  frames_ = std::move(frames);
  close_after_ = close_after;
}

std::vector<FakeRelay::Request> FakeRelay::requests() const { return server_->requests(); }

std::vector<std::string> FakeRelay::websocket_targets() const {
  std::vector<std::string> targets;
  for (const Request& r : server_->requests()) {
    if (r.upgrade) targets.push_back(r.target);
  }
  return targets;
}

std::size_t FakeRelay::count(const std::string& method, const std::string& path_prefix) const {
  std::size_t n = 0;
  for (const Request& r : server_->requests()) {
    if (r.method == method && r.target.rfind(path_prefix, 0) == 0) ++n;
  }
  return n;
}

bool FakeRelay::wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  return server_->wait_until(done, limit);
}

}  // namespace qn::test
