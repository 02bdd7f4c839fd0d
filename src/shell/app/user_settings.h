// The user's settings: a file in the user's configuration folder
// ("quillnest-cli/settings.conf"), overridden by the environment (RELAY_HOST,
// RELAY_TLS) and by the command line (--quiet). Each value remembers where it
// came from, for /settings. A key the file gets wrong is warned about and
// otherwise ignored: a typo must never keep the program from starting.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay_client/relay_settings.h"
#include "shell/app/clock_text.h"

namespace qn {

enum class SettingOrigin { Default, File, Environment, CommandLine };

template <class T>
struct Setting {
  T value{};
  SettingOrigin origin = SettingOrigin::Default;
};

struct UserSettings {
  std::optional<std::filesystem::path> file;  // where the file is looked for
  bool file_read = false;                     // it was there and readable
  Setting<std::string> relay_host;
  Setting<bool> tls;
  Setting<bool> quiet;
  Setting<bool> bell;
  Setting<bool> requests;
  Setting<TimeZoneChoice> time;
  std::vector<std::string> warnings;  // one line each, without line feed
};

// The built-in values, before any file or variable.
UserSettings default_settings();

// Applies the lines of a settings file ("key = value", "#" comments). Unknown
// keys and values that do not parse add a warning and change nothing.
void apply_settings_text(UserSettings& settings, std::string_view text);

// Reads a variable: absent when unset (or not valid UTF-8).
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
void apply_environment(UserSettings& settings, const EnvReader& env);

// The file, then the environment: what a start uses before its command line.
UserSettings load_user_settings();

RelaySettings relay_settings_of(const UserSettings& settings);

// "default", "settings file", "environment", "command line".
const char* origin_name(SettingOrigin origin);

}  // namespace qn
