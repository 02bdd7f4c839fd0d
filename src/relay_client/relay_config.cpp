// Relay address and TLS choice, read from the environment on every call so a
// changed variable takes effect at the next URL that is formed.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "build_config.h"
#include "relay_client/relay_http.h"
#include "text/utf8.h"

namespace qn {
namespace {

// An unset variable and one that is not valid text are treated alike.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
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
