// The relay's endpoints: build the body or path, make the request, read the
// answer into its record. Failures were already reported by the request layer;
// nothing here retries or caches.
#include "relay_client/relay_api.h"

#include <algorithm>
#include <mutex>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/account_retirement.h"
#include "base/registration_proof.h"
#include "base/user_id.h"
#include "platform/console.h"
#include "relay_client/envelope_json.h"
#include "relay_client/envelope_record.h"
#include "relay_client/push_link.h"
#include "relay_client/relay_answers.h"
#include "relay_client/relay_http.h"

namespace qn {
namespace {

using nlohmann::json;

// The stored-message list is the one answer that can be large (up to the
// 10 MiB body cap), so its overall bound is wider than the others'.
constexpr std::chrono::seconds kOfflineFetchLimit{300};

// Texts that reach a body may come from peers (an envelope's display name), so
// invalid UTF-8 is replaced rather than allowed to throw.
std::string compact(const json& body) {
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The "error" text of a refusal, when its body is a JSON object with one;
// empty otherwise. The caller passes it through the screen filter.
std::string refusal_reason(const std::string& body) {
  const json value = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return {};
  const auto it = value.find("error");
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Ids reach paths from typed commands and from peers' envelopes. Hex ids pass
// unchanged; anything else is percent-encoded so it stays one path segment and
// cannot walk to another endpoint ("../messages/...") or add a query.
std::string path_segment(const std::string& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '-' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0F]);
    }
  }
  return out;
}

// Every lookup answer must be one JSON value; what the value holds is for
// the typed reader of that endpoint to judge.
RelayResult<json> parse_answer(const std::optional<std::string>& body) {
  if (!body) return RelayFailure::Unanswered;
  json value = json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return RelayFailure::NotJson;
  return value;
}

template <class Reader>
auto read_answer(const std::optional<std::string>& body, Reader reader)
    -> RelayResult<decltype(reader(std::declval<const json&>()))> {
  RelayResult<json> answer = parse_answer(body);
  if (!answer) return answer.failure();
  return reader(answer.value());
}

json ack_json(const AckItem& item) {
  json out{{"message_id", item.message_id},
           {"receipt_type", "delivered"},
           {"sender_pk", user_id_of(item.sender_user_id)}};
  if (item.unreadable) out["unreadable"] = true;
  return out;
}

// A request on the push connection carries at most this many acknowledgements.
constexpr std::size_t kAcksPerRequest = 256;

SendAnswer answer_of(const RelayReply& reply) {
  if (reply.body) return SendAnswer{SendAnswer::Outcome::Accepted, reply.status, {}};
  if (reply.status < 400) return SendAnswer{};
  return SendAnswer{SendAnswer::Outcome::Refused, reply.status, refusal_reason(reply.refusal)};
}

// A push-connection answer read as the HTTP reply it stands for.
RelayReply reply_of(const PushAnswer& answer) {
  RelayReply reply;
  reply.status = answer.status;
  if (answer.status >= 200 && answer.status < 300) {
    reply.body = answer.body;
  } else if (answer.status >= 400) {
    reply.refusal = answer.body;
  }
  return reply;
}

// The relay's key is asked for before registering, and a relay that does not
// answer at once will not take the registration either: a short bound keeps
// start-up from waiting out one more full request.
constexpr RelayLimits kRegistrationKeyLimits{std::chrono::seconds(10), std::chrono::seconds(10)};

class HttpRelayApi final : public RelayApi {
 public:
  explicit HttpRelayApi(RelaySettings settings) : settings_(std::move(settings)) {}

  RelayPosted register_key(const std::string& user_id, const std::string& x25519_pk) override {
    return post("/register", json{{"public_key", x25519_pk}, {"user_id", user_id}});
  }

  RelayPosted register_identity(const std::string& user_id, const std::string& x25519_pk,
                                const std::string& ed25519_pk) override {
    return post("/register/identity", json{{"ed25519_public_key", ed25519_pk},
                                           {"user_id", user_id},
                                           {"x25519_public_key", x25519_pk}});
  }

  RelayResult<std::string> registration_key() override {
    RelayResult<std::optional<std::string>> answer =
        read_answer(relay_get(settings_, std::string(kRegistrationKeyPath), kRegistrationKeyLimits),
                    [](const json& a) { return read_registration_key(a); });
    if (!answer) return answer.failure();
    if (!answer.value()) return RelayFailure::Malformed;
    return std::move(*answer.value());
  }

  RelayPosted register_identity_proven(const std::string& user_id, const std::string& x25519_pk,
                                       const std::string& ed25519_pk,
                                       const RegistrationProof& proof) override {
    return post("/register/identity", json{{"ed25519_public_key", ed25519_pk},
                                           {"proof_mac", proof.mac_hex},
                                           {"proof_signature", proof.signature_hex},
                                           {"user_id", user_id},
                                           {"x25519_public_key", x25519_pk}});
  }

  RelayPosted upload_prekeys(const PrekeyUpload& u) override {
    return post("/prekey/upload", json{{"identity_key", u.identity_key},
                                       {"one_time_pre_keys", u.one_time_pre_keys},
                                       {"signed_pre_key", u.signed_pre_key},
                                       {"signed_pre_key_sig", u.signed_pre_key_sig},
                                       {"user_id", u.user_id}});
  }

  RelayResult<RelayIdentity> identity(const std::string& user_id) override {
    return read_answer(relay_get(settings_, "/identity/" + path_segment(user_id)),
                       [](const json& a) { return read_identity(a); });
  }

  RelayResult<RelayPrekeyBundle> bundle(const std::string& user_id) override {
    return read_answer(relay_get(settings_, "/prekey/" + path_segment(user_id)),
                       [](const json& a) { return read_prekey_bundle(a); });
  }

  RelayResult<std::optional<RelayPresence>> presence(const std::string& user_id) override {
    return read_answer(
        relay_post_json(settings_, "/presence/query", compact(json{{"user_ids", json::array({user_id})}})),
        [&](const json& a) { return read_presence(a, user_id); });
  }

  RelayPosted send(const Envelope& envelope) override {
    if (const SendAnswer answer = post_envelope(envelope);
        answer.outcome == SendAnswer::Outcome::Accepted) {
      return RelayAccepted{};
    }
    return RelayFailure::Unanswered;
  }

  SendAnswer post_envelope(const Envelope& envelope) override {
    json body = envelope_json(envelope);
    std::string text = compact(body);
    // The connection speaks only for its own user, and a post past the
    // relay's body limit would cost it the connection: those are HTTP's,
    // which answers the refusal.
    if (std::shared_ptr<PushLink> link = usable_link();
        link && text.size() <= kRelayBodyLimit &&
        user_id_of(std::visit([](const auto& e) { return e.own_x25519_pk; }, envelope)) ==
            link->user_id()) {
      body["request"] = "post";
      if (std::optional<PushAnswer> answer = link->request(std::move(body))) {
        return send_answer_of(*answer);
      }
    }
    return answer_of(relay_post_for_reply(settings_, "/send", text));
  }

  SendAnswer retire(const std::string& user_id, const std::string& signature_hex) override {
    return answer_of(relay_post_for_reply(
        settings_, std::string(kRetirePath),
        compact(json{{"signature", signature_hex}, {"user_id", user_id}})));
  }

  RelayResult<std::string> challenge(const std::string& own_user_id) override {
    RelayResult<std::optional<std::string>> answer =
        read_answer(relay_get(settings_, "/auth/challenge?user_id=" + path_segment(own_user_id)),
                    [](const json& a) { return read_challenge(a); });
    if (!answer) return answer.failure();
    if (!answer.value()) return RelayFailure::Malformed;
    return std::move(*answer.value());
  }

  RelayResult<std::vector<DeliveredMessage>> fetch(const std::string& own_user_id) override {
    return read_answer(relay_get(settings_, "/messages/" + path_segment(own_user_id),
                                 RelayLimits{RELAY_SILENCE_LIMIT, kOfflineFetchLimit}),
                       [](const json& a) { return read_offline_messages(a); });
  }

  RelayPosted ack(const std::string& message_id, const std::string& sender_user_id) override {
    return ack_one(AckItem{message_id, sender_user_id, false});
  }

  RelayPosted ack_unreadable(const std::string& message_id,
                             const std::string& sender_user_id) override {
    return ack_one(AckItem{message_id, sender_user_id, true});
  }

  std::vector<bool> ack_all(const std::vector<AckItem>& acks) override {
    std::vector<bool> taken(acks.size(), false);
    for (std::size_t first = 0; first < acks.size(); first += kAcksPerRequest) {
      const std::size_t end = std::min(acks.size(), first + kAcksPerRequest);
      std::optional<PushAnswer> answer;
      if (std::shared_ptr<PushLink> link = usable_link()) {
        json list = json::array();
        for (std::size_t i = first; i < end; ++i) list.push_back(ack_json(acks[i]));
        answer = link->request(json{{"request", "ack"}, {"acks", std::move(list)}});
      }
      if (answer && answer->status >= 200 && answer->status < 300) {
        std::fill(taken.begin() + static_cast<std::ptrdiff_t>(first),
                  taken.begin() + static_cast<std::ptrdiff_t>(end), true);
        continue;
      }
      if (answer && end - first == 1) {
        report_ack_refusal(*answer);
        continue;
      }
      // No answer, or a refusal of the whole list for one of its members:
      // each goes on its own over HTTP, so one the relay will never take
      // does not hold back the others.
      for (std::size_t i = first; i < end; ++i) taken[i] = post("/ack", ack_json(acks[i])).ok();
    }
    return taken;
  }

  void use_push_link(std::shared_ptr<PushLink> link) override {
    std::lock_guard lock(link_mu_);
    link_ = std::move(link);
  }

 private:
  std::shared_ptr<PushLink> usable_link() {
    std::lock_guard lock(link_mu_);
    if (link_ && link_->usable()) return link_;
    return nullptr;
  }

  RelayPosted ack_one(const AckItem& item) {
    if (ack_all({item}).front()) return RelayAccepted{};
    return RelayFailure::Unanswered;
  }

  // What the HTTP form's request layer says of a refusal, for the same
  // refusal on the push connection.
  static void report_ack_refusal(const PushAnswer& answer) {
    console_err("[relay] POST /ack failed: HTTP " + std::to_string(answer.status) +
                    " (on the push connection)\n",
                LineKind::Diagnostic);
  }

  // Posts whose answer carries nothing the client reads.
  RelayPosted post(const std::string& path, const json& body) {
    if (!relay_post_json(settings_, path, compact(body))) return RelayFailure::Unanswered;
    return RelayAccepted{};
  }

  const RelaySettings settings_;
  std::mutex link_mu_;  // guards link_, set by the push channel's thread
  std::shared_ptr<PushLink> link_;
};

}  // namespace

SendAnswer send_answer_of(const PushAnswer& answer) { return answer_of(reply_of(answer)); }

SendAnswer RelayApi::post_envelope(const Envelope& envelope) {
  if (send(envelope)) return SendAnswer{SendAnswer::Outcome::Accepted, 200, {}};
  return SendAnswer{};
}

std::vector<bool> RelayApi::ack_all(const std::vector<AckItem>& acks) {
  std::vector<bool> taken;
  taken.reserve(acks.size());
  for (const AckItem& a : acks) {
    taken.push_back((a.unreadable ? ack_unreadable(a.message_id, a.sender_user_id)
                                  : ack(a.message_id, a.sender_user_id))
                        .ok());
  }
  return taken;
}

std::shared_ptr<RelayApi> make_http_relay_api(RelaySettings settings) {
  return std::make_shared<HttpRelayApi>(std::move(settings));
}

}  // namespace qn
