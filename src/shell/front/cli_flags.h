// The command line of quillnest-cli: GNU-style long options, "--" ends them.
// Without any option the program behaves exactly as it always has.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qn {

struct CliFlags {
  bool help = false;
  bool version = false;
  bool quiet = false;
  bool json = false;
  bool verbose = false;
  std::optional<std::string> profile;  // --profile NAME: before profile.txt
  bool operator==(const CliFlags&) const = default;
};

// A refused command line: print `message` on standard error, exit 2.
struct CliFlagError {
  std::string message;
};

// `args` without the program name. A word that is not an option is refused
// (it was probably meant as a profile) unless it follows "--"; an option that
// is not known, or one given a value it does not take, is refused and named.
std::variant<CliFlags, CliFlagError> parse_cli_flags(const std::vector<std::string>& args);

// "Usage: quillnest-cli [OPTION]...\n"
std::string cli_usage_line();
// The --help text: options, environment, where the data lives.
std::string cli_help_text();
// The --version text.
std::string cli_version_text();

}  // namespace qn
