// The release check: one GET to the relay, then the answer is believed only
// when it carries a valid signature by the built-in release key.
#include "update/release_check.h"

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "platform/console.h"
#include "text/screen_text.h"
#include "quillnest_crypto.h"
#include "relay_client/http_request.h"
#include "base/json_member.h"
#include "update/release_key.h"

namespace qn {
namespace {

using nlohmann::json;

constexpr std::chrono::milliseconds CHECK_TIMEOUT{5000};

// A rejected offer is a warning; an unreachable relay is routine detail.
void report(const std::string& line, LineKind kind = LineKind::Essential) {
  console_err(line, kind);
}

}  // namespace

std::string release_signed_text(const std::string& version, const std::optional<std::string>& sha256,
                                std::uint64_t file_size) {
  return version + ":" + sha256.value_or("") + ":" + std::to_string(file_size);
}

std::optional<ReleaseInfo> check_for_update(const RelaySettings& relay) {
  return check_release(relay).release;
}

std::optional<ReleaseInfo> check_for_update(const RelaySettings& relay,
                                            const std::string& release_key) {
  return check_release(relay, release_key).release;
}

ReleaseCheckResult check_release(const RelaySettings& relay) {
  return check_release(relay, built_in_release_key());
}

ReleaseCheckResult check_release(const RelaySettings& relay, const std::string& release_key) {
  using Outcome = ReleaseCheckOutcome;
  const ReleaseCheckResult unreadable{Outcome::Unreadable, std::nullopt};
  const ReleaseCheckResult refused{Outcome::Refused, std::nullopt};
  HttpRequest req;
  req.url = relay.http_base() + "/version?platform=" + qn::config::PLATFORM_NAME;
  req.connect_timeout = CHECK_TIMEOUT;
  req.total_timeout = CHECK_TIMEOUT;
  const HttpResponse resp = http_perform(req);
  if (resp.outcome == HttpResponse::Outcome::Failed) {
    report("[update] version check failed: " + screen_safe(resp.error) + " (" +
           screen_safe(req.url) + ")\n", LineKind::Diagnostic);
    return {Outcome::Unreachable, std::nullopt};
  }
  if (resp.outcome != HttpResponse::Outcome::Ok) return {Outcome::Unreachable, std::nullopt};

  const json answer = json::parse(resp.body, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object()) return unreadable;
  const auto status = json_text_member(answer, "status");
  if (status == std::optional<std::string>("none")) return {Outcome::NoRelease, std::nullopt};
  if (status != std::optional<std::string>("ok")) return unreadable;
  const auto version = json_text_member(answer, "version");
  const auto download_url = json_text_member(answer, "download_url");
  if (!version || !download_url) return unreadable;

  ReleaseInfo info;
  info.version = *version;
  info.download_url = *download_url;
  info.changelog = json_text_member(answer, "changelog").value_or("");
  info.sha256 = json_text_member(answer, "sha256");
  const auto size = answer.find("file_size");
  info.file_size = size != answer.end() && size->is_number_unsigned() ? size->get<std::uint64_t>() : 0;

  const auto signature = json_text_member(answer, "signature");
  const auto offered_key = json_text_member(answer, "release_public_key");
  if (signature.has_value() != offered_key.has_value()) {
    report("[update] response has signature XOR release_public_key — rejecting as tampered\n");
    return refused;
  }
  if (!signature) return refused;  // an unsigned offer is never taken
  // A build made without a release key trusts no release at all; saying the
  // offer is forged would accuse a relay that did nothing wrong.
  if (release_key.empty()) {
    report("[update] this build accepts no releases\n");
    return refused;
  }
  // Exact text comparison: only the one key built into the program is trusted.
  if (release_key.size() != 64 || *offered_key != release_key) {
    report("[update] release public key MISMATCH — possible MITM, rejecting\n");
    return refused;
  }

  const std::string signed_text = release_signed_text(info.version, info.sha256, info.file_size);
  const auto verdict =
      crypto::ed25519_verify(crypto::hex_encode(signed_text), *signature, release_key);
  if (!verdict) {
    report("[update] signature verification error: " +
           screen_safe(verdict.error().display()) + " — rejecting\n");
    return refused;
  }
  if (!verdict.value()) {
    report("[update] Ed25519 signature INVALID — rejecting\n");
    return refused;
  }
  return {Outcome::Offered, std::move(info)};
}

}  // namespace qn
