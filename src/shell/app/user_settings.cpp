/*
 * Builds the settings in layers: built-in values first, then the lines of the settings file, then
 * the environment, so that a later layer replaces an earlier one. Each replaced value also gets
 * the origin of its layer. The TLS default depends on the relay host, so it is worked out again
 * whenever a layer changes the host and nobody has chosen TLS explicitly. Problems in the file
 * become entries in the warnings list instead of errors, and relay_settings_of() hands on the part
 * that describes the relay.
 */
#include "shell/app/user_settings.h"

#include <cstdlib>
#include <fstream>

#include "base/utf8.h"
#include "build_config.h"
#include "platform/folders.h"
#include "text/white_space.h"

namespace qn {

namespace {

// A file this size is no settings file: it is not read.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// No value means the word is neither on nor off, which lets the caller warn instead of guessing.
std::optional<bool> parse_switch(std::string_view value) {
  const std::string v = lower_ascii(value);
  if (v == "on" || v == "true" || v == "yes" || v == "1") return true;
  if (v == "off" || v == "false" || v == "no" || v == "0") return false;
  return std::nullopt;
}

// A development relay listens on port 3000 without TLS; everything else is TLS.
bool tls_by_default(const std::string& host) {
  return !(host.size() >= 5 && host.ends_with(":3000"));
}

bool is_true_flag(std::string_view v) { return v == "1" || lower_ascii(v) == "true"; }

}  // namespace

UserSettings default_settings() {
  UserSettings s;
  s.relay_host.value = qn::config::DEFAULT_RELAY_HOST;
  s.tls.value = tls_by_default(s.relay_host.value);
  s.quiet.value = false;
  s.bell.value = true;
  s.requests.value = false;
  s.time.value = TimeZoneChoice::Utc;
  return s;
}

void apply_settings_text(UserSettings& s, std::string_view text) {
  // Blank lines and comments are counted too, so the number in a warning matches what an editor
  // shows.
  std::size_t number = 0;
  std::size_t start = 0;
  bool tls_given = false;
  // With <=, text ending in a line feed gives one more, empty line, which is skipped. For the 4
  // bytes "a=1\n", start goes 0, 4, 5 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = trim_whitespace(text.substr(start, end - start));
    start = end + 1;
    ++number;
    if (line.empty() || line.front() == '#') continue;
    const std::string where = "settings line " + std::to_string(number) + ": ";
    // The first '=' splits the line; later ones belong to the value.
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) {
      s.warnings.push_back(where + "no '=' (ignored)");
      continue;
    }
    const std::string key = lower_ascii(trim_whitespace(std::string_view(line).substr(0, eq)));
    const std::string value = trim_whitespace(std::string_view(line).substr(eq + 1));
    auto bad_value = [&] { s.warnings.push_back(where + "'" + value + "' is no value for " + key + " (ignored)"); };
    auto set_switch = [&](Setting<bool>& setting) {
      // A word that does not parse leaves both value and origin alone, so an earlier good line for
      // the same key still holds.
      if (const std::optional<bool> on = parse_switch(value)) {
        setting = {*on, SettingOrigin::File};
      } else {
        bad_value();
      }
    };
    if (key == "relay_host") {
      if (value.empty() || !is_valid_utf8(value)) {
        bad_value();
        continue;
      }
      s.relay_host = {value, SettingOrigin::File};
    } else if (key == "tls") {
      set_switch(s.tls);
      // Read from the origin, because set_switch may have refused the value; a bad tls line does
      // not count as a choice.
      tls_given = s.tls.origin == SettingOrigin::File;
    } else if (key == "quiet") {
      set_switch(s.quiet);
    } else if (key == "bell") {
      set_switch(s.bell);
    } else if (key == "requests") {
      set_switch(s.requests);
    } else if (key == "time") {
      const std::string v = lower_ascii(value);
      if (v == "utc") {
        s.time = {TimeZoneChoice::Utc, SettingOrigin::File};
      } else if (v == "local") {
        s.time = {TimeZoneChoice::Local, SettingOrigin::File};
      } else {
        bad_value();
      }
    } else {
      s.warnings.push_back(where + "unknown key '" + key + "' (ignored)");
    }
  }
  // A host from the file without a TLS choice gets the host's default.
  if (!tls_given && s.tls.origin == SettingOrigin::Default) {
    s.tls.value = tls_by_default(s.relay_host.value);
  }
}

void apply_environment(UserSettings& s, const EnvReader& env) {
  if (std::optional<std::string> host = env("RELAY_HOST")) {
    s.relay_host = {*host, SettingOrigin::Environment};
    // A TLS choice made in the file survives a host from the environment; the default alone
    // follows the new host. RELAY_TLS comes after this and overrides both.
    if (s.tls.origin == SettingOrigin::Default) s.tls.value = tls_by_default(*host);
  }
  if (std::optional<std::string> flag = env("RELAY_TLS")) {
    s.tls = {is_true_flag(*flag), SettingOrigin::Environment};
  }
}

UserSettings load_user_settings() {
  UserSettings s = default_settings();
  if (std::optional<std::filesystem::path> folder = user_config_folder()) {
    // Recorded before the file is opened, so the path can be shown even when no file is there.
    s.file = *folder / "quillnest-cli" / "settings.conf";
    std::ifstream in(*s.file, std::ios::binary);
    if (in) {
      // One byte more than the limit is asked for: getting it proves the file too large without
      // asking for its size.
      std::string text(kMaxSettingsBytes + 1, '\0');
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      // A shorter file ends the read early; gcount() tells how many bytes really came, and the
      // zero padding is cut off.
      text.resize(static_cast<std::size_t>(in.gcount()));
      if (text.size() > kMaxSettingsBytes) {
        s.warnings.push_back("the settings file is larger than 64 KiB (ignored)");
      } else if (!is_valid_utf8(text)) {
        s.warnings.push_back("the settings file is not UTF-8 text (ignored)");
      } else {
        // Stays false for a file that was refused for its size or encoding, just as for one that
        // is absent.
        s.file_read = true;
        apply_settings_text(s, text);
      }
    }
  }
  apply_environment(s, [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  });
  return s;
}

RelaySettings relay_settings_of(const UserSettings& s) {
  RelaySettings r;
  r.host = s.relay_host.value;
  r.tls = s.tls.value;
  return r;
}

const char* origin_name(SettingOrigin origin) {
  switch (origin) {
    case SettingOrigin::Default: return "default";
    case SettingOrigin::File: return "settings file";
    case SettingOrigin::Environment: return "environment";
    case SettingOrigin::CommandLine: return "command line";
  }
  return "default";
}

}  // namespace qn
