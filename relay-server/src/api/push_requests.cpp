#include "api/push_requests.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "api/envelope_convert.h"
#include "api/messages.h"
#include "common/clock.h"
#include "common/log.h"

namespace qn::relay {
namespace {

// The answers of one request's several acknowledgements, gathered into one:
// success when every one succeeded, else the first refusal.
class AckGather {
 public:
  AckGather(std::size_t count, Reply done) : remaining_(count), done_(std::move(done)) {}

  void finished(Response&& response) {
    std::optional<Response> answer;
    {
      std::lock_guard lock(mu_);
      if (response.status != 200 && !failure_) failure_ = std::move(response);
      if (--remaining_ != 0) return;
      answer = failure_ ? std::move(*failure_) : ok_response();
    }
    done_(std::move(*answer));
  }

 private:
  std::mutex mu_;
  std::size_t remaining_;
  std::optional<Response> failure_;
  Reply done_;
};

void handle_ack_request(RelayContext& ctx, AckList&& list, const Reply& reply) {
  if (!list.is_array || list.count == 0 || list.count > kMaxAcksPerRequest) {
    return reply(error_response(400, "acks must be a list of 1 to " +
                                         std::to_string(kMaxAcksPerRequest) +
                                         " acknowledgements"));
  }
  // All are read before any is queued: a refused request changes nothing.
  std::vector<QueuedChange> changes;
  changes.reserve(list.items.size());
  for (auto& item : list.items) {
    auto read = read_acknowledgement(ctx, std::move(item));
    if (auto* refusal = std::get_if<Response>(&read)) return reply(std::move(*refusal));
    changes.push_back(std::get<QueuedChange>(std::move(read)));
  }
  auto gather = std::make_shared<AckGather>(changes.size(), reply);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    try {
      submit_acknowledgement(ctx, std::move(changes[i]),
                             [gather](Response&& r) { gather->finished(std::move(r)); });
    } catch (const std::exception& e) {
      // Those queued already answer when committed; the rest count as failed,
      // so the request is still answered exactly once.
      log_line(LogLevel::Error, std::string("internal error: ") + e.what());
      for (; i < changes.size(); ++i) gather->finished(error_response(500, "internal error"));
    }
  }
}

}  // namespace

std::string answer_frame(std::string_view request_id_json, const Response& response) {
  std::string out;
  out.reserve(response.body.size() + request_id_json.size() + 64);
  out += "{\"body\":";
  out += response.body.empty() ? std::string_view("{}") : std::string_view(response.body);
  out += ",\"request_id\":";
  out += request_id_json.empty() ? std::string_view("null") : request_id_json;
  out += ",\"status\":";
  out += std::to_string(response.status);
  out += ",\"type\":\"answer\"}";
  return out;
}

void handle_push_request(RelayContext& ctx, const PushRequester& who, std::string_view frame,
                         std::size_t max_body, const FrameAnswer& answer) {
  const std::int64_t now = now_ms();
  const auto received = std::chrono::steady_clock::now();
  PushRequest request = read_push_request(frame, now);
  // Logged as an HTTP request is, with a path that names the frame's kind
  // (never its own text, which comes from the network).
  const std::string_view path = request.tag.kind == kPostRequest ? "/ws/post"
                                : request.tag.kind == "ack"      ? "/ws/ack"
                                                                 : "/ws/request";
  auto reply = [answer, id = request.tag.id_json, path, received](Response&& response) {
    log_request("WS", path, response.status, std::chrono::steady_clock::now() - received);
    answer(std::make_shared<const std::string>(answer_frame(id, response)));
  };
  if (request.malformed) return reply(error_response(400, "malformed JSON"));
  // Only a connection that proved whose it is may speak for its user.
  if (!who.authenticated) return reply(error_response(401, "this connection is not signed"));
  if (request.tag.id_json.empty()) {
    return reply(error_response(400, "request_id must be a string of 1 to 128 characters or "
                                     "a non-negative integer"));
  }
  try {
    if (request.tag.kind == kPostRequest) {
      // The limit of the HTTP body, for the envelope without the request's own
      // members ("request":"post" and the id, with their separators).
      if (frame.size() > max_body + kPostMembersSize + request.tag.id_json.size()) {
        return reply(error_response(413, "request body larger than 256 KiB"));
      }
      auto& converted = *request.envelope;
      if (auto* err = std::get_if<EnvelopeError>(&converted)) {
        return reply(error_response(400, err->message));
      }
      auto& env = std::get<ConvertedEnvelope>(converted);
      // The envelope names its sender; on this connection that can only be its user.
      if (env.sender_id != who.user_id) {
        return reply(error_response(403, "the envelope's sender is not this connection's user"));
      }
      return post_envelope(ctx, std::move(env), who.remote, now, reply);
    }
    if (request.tag.kind == "ack") return handle_ack_request(ctx, std::move(request.acks), reply);
    reply(error_response(400, "unknown request"));
  } catch (const std::exception& e) {
    // Raised before anything was answered or queued (see messages.h).
    log_line(LogLevel::Error, std::string("internal error: ") + e.what());
    reply(error_response(500, "internal error"));
  }
}

}  // namespace qn::relay
