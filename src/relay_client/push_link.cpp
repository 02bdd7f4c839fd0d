/*
 * Shares one WebSocket between two kinds of traffic: frames that answer a numbered request go into
 * the request book, and the rest go to the channel's reader. A request takes a number from the
 * book, sends its text and waits until the book settles that number. The queue of kept frames has
 * no lock, so only the reader's thread may touch it; the book and the silent flag are shared
 * between threads.
 */
#include "relay_client/push_link.h"

#include <sstream>
#include <utility>

#include "platform/console.h"
#include "text/white_space.h"

namespace qn {

namespace {

bool ends_connection(const WsClient::Frame& frame) {
  return frame.event == WsClient::Event::Close || frame.event == WsClient::Event::Error ||
         frame.event == WsClient::Event::EndOfStream;
}

}  // namespace

bool offers_post_and_ack(const std::string& field) {
  bool post = false;
  bool ack = false;
  std::stringstream items(field);
  std::string item;
  while (std::getline(items, item, ',')) {
    const std::string word = trim_whitespace(item);
    // Words match whole and by case once trimmed: "post, ack" offers both, while "post, Ack" does
    // not.
    post = post || word == "post";
    ack = ack || word == "ack";
  }
  return post && ack;
}

PushLink::PushLink(std::shared_ptr<WsClient> socket, std::string user_id, bool offered,
                   std::chrono::milliseconds answer_limit)
    : socket_(std::move(socket)),
      user_id_(std::move(user_id)),
      offered_(offered),
      answer_limit_(answer_limit),
      reader_(std::this_thread::get_id()) {}

bool PushLink::usable() const { return offered_ && !silent_ && !book_.closed(); }

void PushLink::close() { book_.close(); }

bool PushLink::answer_taken(const WsClient::Frame& frame) {
  if (frame.event != WsClient::Event::Text) return false;
  switch (book_.take(frame.data)) {
    case RequestBook::Taken::NotAnswer:
      return false;
    case RequestBook::Taken::Matched:
      silent_ = false;
      return true;
    case RequestBook::Taken::Unknown:
      // Late (its request gave up: the connection works, so it is used
      // again) or never ours; its text is the relay's and is not shown.
      silent_ = false;
      console_err("[relay] Dropped an answer to no waiting request\n", LineKind::Diagnostic);
      return true;
    case RequestBook::Taken::Malformed:
      console_err("[relay] Dropped a malformed answer\n", LineKind::Diagnostic);
      return true;
  }
  return true;
}

// Closes the book before an ending frame is handed on, so requests waiting on other threads need
// not sit out their time limit.
WsClient::Frame PushLink::handed_on(WsClient::Frame frame) {
  if (ends_connection(frame)) book_.close();
  return frame;
}

WsClient::Frame PushLink::read() {
  // Frames kept by read_for() arrived before anything still in the socket, so they go first to
  // keep the order.
  if (!kept_.empty()) {
    WsClient::Frame frame = std::move(kept_.front());
    kept_.pop_front();
    return frame;
  }
  while (true) {
    WsClient::Frame frame = socket_->read();
    if (!answer_taken(frame)) return handed_on(std::move(frame));
  }
}

std::optional<WsClient::Frame> PushLink::read_if_waiting() {
  if (!kept_.empty()) return read();
  while (true) {
    std::optional<WsClient::Frame> frame = socket_->read_if_waiting();
    if (!frame) return std::nullopt;
    if (!answer_taken(*frame)) return handed_on(std::move(*frame));
  }
}

PushOutcome PushLink::read_for(std::uint64_t id, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // Asked before each read, since the frame taken in the last round or a failed write may
    // already have settled this number.
    if (std::optional<PushOutcome> outcome = book_.ready(id)) return *outcome;
    // A connection that ended already has nothing more to read.
    if (!kept_.empty() && ends_connection(kept_.back())) break;
    std::optional<WsClient::Frame> frame = socket_->read_until(deadline);
    if (!frame) break;
    if (answer_taken(*frame)) continue;
    kept_.push_back(handed_on(std::move(*frame)));
  }
  // Past the deadline, or the connection ended: the book says which.
  return book_.wait(id, std::chrono::steady_clock::now());
}

std::optional<PushAnswer> PushLink::request(nlohmann::json request) {
  if (!usable()) return std::nullopt;
  const std::optional<std::uint64_t> id = book_.open();
  if (!id) return std::nullopt;
  request["request_id"] = *id;
  // By default dump() throws on invalid UTF-8; here the bad bytes are replaced, so the number just
  // opened still gets its request sent.
  std::string text = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto deadline = std::chrono::steady_clock::now() + answer_limit_;
  // Held weakly so that a write result arriving after the link is gone does nothing, and a pending
  // write does not keep the link alive.
  std::weak_ptr<PushLink> self = weak_from_this();
  socket_->send_text(std::move(text), [self, number = *id](bool written) {
    if (written) return;
    if (auto link = self.lock()) link->book_.fail(number);
  });
  // The reader's thread cannot just wait on the book: nobody else reads the socket, so the answer
  // would stay there until the deadline. Other threads must not read, and wait for the reader to
  // fill the book.
  const PushOutcome outcome = std::this_thread::get_id() == reader_
                                  ? read_for(*id, deadline)
                                  : book_.wait(*id, deadline);
  switch (outcome.kind) {
    case PushOutcome::Kind::Answered:
      return outcome.answer;
    case PushOutcome::Kind::TimedOut:
      silent_ = true;
      console_err("[relay] No answer on the push connection in time; using HTTP\n",
                  LineKind::Diagnostic);
      return std::nullopt;
    case PushOutcome::Kind::Dropped:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qn
