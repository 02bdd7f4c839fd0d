/*
 * Issues challenges to registered users and later admits a push connection that returns one with a
 * signature. The client first calls handle_challenge, signs the challenge text, and presents both
 * in the query of the upgrade request. admit_push_connection then checks them against the Ed25519
 * key stored for that user and returns either an admission or a 401 response.
 */
#include "api/auth.h"

#include <sodium.h>

#include "common/validate.h"
#include "quillnest_crypto.h"

namespace qn::relay {
namespace {

constexpr std::size_t kMaxClientLabel = 64;

Response refuse(std::string_view why) { return error_response(401, why); }

}  // namespace

Response handle_challenge(RelayContext& ctx, const Request& req) {
  auto user = query_value(req.target, "user_id");
  if (!user || !is_user_id(*user)) return error_response(400, "user_id must be 16 lowercase hex");
  // Only a registered id can ever use a challenge; made-up ids take no room.
  if (!ctx.storage.find_user(*user)) return error_response(404, "unknown user");
  return json_response(200,
                       nlohmann::json{{"challenge", ctx.challenges.issue(*user, req.remote)}});
}

std::variant<WsAdmission, Response> admit_push_connection(RelayContext& ctx,
                                                          const Request& req) {
  auto user = query_value(req.target, "user_id");
  auto challenge = query_value(req.target, "challenge");
  auto signature = query_value(req.target, "signature");
  // Runs before the early returns below, so a request refused for another reason still spends its
  // challenge. The result is acted on only further down.
  bool consumed = challenge && ctx.challenges.consume(*challenge, user.value_or(""));

  if (!user || !is_user_id(*user)) return refuse("user_id must be 16 lowercase hex");
  WsAdmission admission{*user, query_value(req.target, "platform").value_or("unknown"),
                        query_value(req.target, "version").value_or("unknown"), false,
                        req.remote};
  if (admission.platform.size() > kMaxClientLabel || admission.version.size() > kMaxClientLabel) {
    return refuse("platform or version too long");
  }

  // The unauthenticated form applies only when both values are absent; sending just one is refused
  // even where the option is on.
  if (!challenge && !signature) {
    if (ctx.options.allow_unauthenticated_ws) return admission;
    return refuse("a signed challenge is required");
  }
  if (!challenge || !signature) return refuse("challenge and signature go together");
  if (!consumed) return refuse("unknown or expired challenge");

  auto record = ctx.storage.find_user(*user);
  if (!record || !record->ed25519_public_key) return refuse("unknown user");

  unsigned char sig[crypto_sign_BYTES];
  std::size_t sig_len = 0;
  // With no ignore set and no end pointer, the decoder rejects stray characters and trailing text,
  // and it fails beyond 64 bytes. Shorter input decodes successfully, hence the length check. A
  // full signature is 88 characters with padding.
  if (sodium_base642bin(sig, sizeof sig, signature->data(), signature->size(), nullptr, &sig_len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      sig_len != sizeof sig) {
    return refuse("signature must be standard Base64 of 64 bytes");
  }
  // The signed message is the challenge's characters as sent, not bytes decoded from them: a
  // challenge "ab" is passed as "6162".
  auto verified = crypto::ed25519_verify(crypto::hex_encode(std::string_view(*challenge)),
                                         crypto::hex_encode(sig, sig_len),
                                         *record->ed25519_public_key);
  // A verification error and a plain mismatch get the same answer.
  if (!verified.ok() || !verified.value()) return refuse("signature does not verify");
  admission.authenticated = true;
  return admission;
}

}  // namespace qn::relay
