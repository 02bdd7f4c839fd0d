// The push connection as a second way to post and acknowledge. A relay that
// offers it (a field of its upgrade answer) takes requests on the signed
// connection and answers each one, by number, as its HTTP form would have.
// The channel's thread stays the only reader of the socket: it reads through
// the link, which keeps answers from ever reaching the message handler. A
// request made on another thread hands its frame over and waits, bounded,
// for the reader to find its answer; one made on the reader's own thread (an
// acknowledgement while settling a burst) reads for itself and keeps what
// else arrives for the reader's next read.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "relay_client/request_book.h"
#include "relay_client/ws_client.h"

namespace qn {

// The upgrade answer's field and the kinds of request our client makes.
inline constexpr const char* kRequestsOfferField = "X-Quillnest-Requests";

// An answer that takes longer than this is a failure: the caller takes the
// HTTP path instead, so a silent connection costs one bounded wait.
inline constexpr std::chrono::seconds kPushAnswerLimit{5};

// Whether an offer field's value (a comma-separated list) names both kinds.
bool offers_post_and_ack(const std::string& field);

class PushLink : public std::enable_shared_from_this<PushLink> {
 public:
  // Made on the thread that reads `socket`, for the connection of `user_id`.
  // `offered`: the relay takes requests on it; otherwise request() never
  // sends anything.
  PushLink(std::shared_ptr<WsClient> socket, std::string user_id, bool offered,
           std::chrono::milliseconds answer_limit = kPushAnswerLimit);

  // The reader's thread only: the next data message that is not an answer.
  // An end of the connection closes the link.
  WsClient::Frame read();
  std::optional<WsClient::Frame> read_if_waiting();

  // Any thread. Sends `request` (a JSON object) with its number and waits for
  // the answer. Absent when there is none to have: the relay did not offer
  // requests, the link is closed, or the answer did not come in time (then
  // the link is not used again until a late answer shows it works).
  std::optional<PushAnswer> request(nlohmann::json request);

  // Whether request() would send now.
  bool usable() const;
  const std::string& user_id() const { return user_id_; }

  // Any thread: the connection is over; waiting requests fail at once.
  void close();

 private:
  // True when `frame` was an answer (taken here, never handed on).
  bool answer_taken(const WsClient::Frame& frame);
  // A request on the reader's own thread: reads until its answer comes.
  PushOutcome read_for(std::uint64_t id, std::chrono::steady_clock::time_point deadline);
  WsClient::Frame handed_on(WsClient::Frame frame);

  const std::shared_ptr<WsClient> socket_;
  const std::string user_id_;
  const bool offered_;
  const std::chrono::milliseconds answer_limit_;
  const std::thread::id reader_;
  RequestBook book_;
  std::atomic<bool> silent_{false};      // an answer did not come in time
  std::deque<WsClient::Frame> kept_;     // read by read_for(), for the reader
};

}  // namespace qn
