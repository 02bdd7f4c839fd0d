#include "relay_client/relay_settings.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/utf8.h"
#include "build_config.h"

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

std::string RelaySettings::http_base() const { return (tls ? "https://" : "http://") + host; }

std::string RelaySettings::ws_base() const { return (tls ? "wss://" : "ws://") + host; }

RelaySettings relay_settings_from_environment() {
  RelaySettings settings;
  settings.host = env_text("RELAY_HOST").value_or(qn::config::DEFAULT_RELAY_HOST);
  if (const auto flag = env_text("RELAY_TLS")) {
    settings.tls = is_true_flag(*flag);
  } else {
    // A development relay listens on port 3000 without TLS; everything else is TLS.
    settings.tls = !(settings.host.size() >= 5 && settings.host.ends_with(":3000"));
  }
  return settings;
}

}  // namespace qn
