// Relay address and TLS choice, read from the environment on every call so a
// changed variable takes effect at the next URL that is formed.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "build_config.h"
#include "relay_client/relay_http.h"

namespace qn {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len >= s.size()) return false;  // truncated sequence
    for (std::size_t k = 1; k <= len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) return false;
    }
    i += len + 1;
  }
  return true;
}

// An unset variable and one that is not valid text are treated alike.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

bool is_true_flag(const std::string& v) {
  if (v == "1") return true;
  if (v.size() != 4) return false;
  static constexpr std::string_view word = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

std::string relay_host() {
  return env_text("RELAY_HOST").value_or(qn::config::DEFAULT_RELAY_HOST);
}

bool relay_uses_tls() {
  if (const auto flag = env_text("RELAY_TLS")) return is_true_flag(*flag);
  // A development relay listens on port 3000 without TLS; everything else is TLS.
  const std::string host = relay_host();
  return !(host.size() >= 5 && host.ends_with(":3000"));
}

std::string relay_http_base() {
  return (relay_uses_tls() ? "https://" : "http://") + relay_host();
}

std::string relay_ws_base() {
  return (relay_uses_tls() ? "wss://" : "ws://") + relay_host();
}

std::optional<std::string> tls_ca_file() {
  const char* v = std::getenv("SSL_CERT_FILE");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace qn
