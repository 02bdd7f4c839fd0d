#include "shell/front/cli_flags.h"

#include <getopt.h>

#include "build_config.h"
#include "text/screen_text.h"

namespace qn {
namespace {

enum Flag : int { kHelp = 'h', kVersion = 'V', kVersionLower = 'v', kQuiet = 1000, kJson, kVerbose, kProfile };

const option kOptions[] = {
    {"help", no_argument, nullptr, kHelp},       {"version", no_argument, nullptr, kVersion},
    {"quiet", no_argument, nullptr, kQuiet},     {"json", no_argument, nullptr, kJson},
    {"verbose", no_argument, nullptr, kVerbose}, {"profile", required_argument, nullptr, kProfile},
    {nullptr, 0, nullptr, 0},
};

// A profile names a folder beside the default one: nothing that could lead
// out of the application-data folder.
bool is_profile_name(const std::string& name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The first word that is neither an option nor an option's value, before "--".
std::optional<std::string> stray_word(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return std::nullopt;
    if (a == "--profile") {
      ++i;
      continue;
    }
    if (a.size() < 2 || a.front() != '-') return a;
  }
  return std::nullopt;
}

}  // namespace

std::string cli_usage_line() {
  return "Usage: quillnest-cli [--quiet | --json [--verbose]] [--profile NAME] [--help] "
         "[--version]\n";
}

std::string cli_version_text() { return std::string("quillnest-cli ") + CLIENT_VERSION + "\n"; }

std::string cli_help_text() {
  return cli_usage_line() +
         "\n"
         "QuillNest CLI — terminal messenger with end-to-end encryption.\n"
         "Without options it shows a prompt; type /help there for the commands.\n"
         "\n"
         "Options:\n"
         "  -h, --help  show this text and exit\n"
         "  -V, -v, --version\n"
         "              show the version and exit\n"
         "  --profile NAME\n"
         "              use the data folder quillnest-cli-NAME (before profile.txt)\n"
         "  --quiet     leave out the routine [relay], [crypto] and [update] lines;\n"
         "              warnings that need you stay\n"
         "  --json      JSON-RPC 2.0 on standard input and output, one object per\n"
         "              line, for programs (see quillnest-cli(1))\n"
         "  --verbose   with --json: diagnostic lines on standard error\n"
         "  --          end of options\n"
         "\n"
         "Environment:\n"
         "  RELAY_HOST  relay host[:port] (default " +
         std::string(qn::config::DEFAULT_RELAY_HOST) +
         ")\n"
         "  RELAY_TLS   1 or true: https/wss; anything else: plain http/ws\n"
         "              (unset: plain only for a host ending in :3000)\n"
         "  XDG_DATA_HOME, XDG_CONFIG_HOME, HOME  locate the data folder and\n"
         "              the settings file\n"
         "\n"
         "Files:\n"
         "  $XDG_CONFIG_HOME/quillnest-cli/settings.conf (else\n"
         "  ~/.config/quillnest-cli/settings.conf): relay_host, tls, quiet, bell,\n"
         "  requests, time (utc or local); the environment overrides it.\n"
         "  $XDG_DATA_HOME/quillnest-cli/ (else ~/.local/share/quillnest-cli/):\n"
         "  identity, chats, messages, sessions and key store. A file profile.txt\n"
         "  in the working directory selects quillnest-cli-PROFILE instead.\n";
}

std::variant<CliFlags, CliFlagError> parse_cli_flags(const std::vector<std::string>& args) {
  // getopt_long wants argv as C strings it may permute; it gets its own copy.
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.emplace_back("quillnest-cli");
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  CliFlags flags;
  // 0 restarts the scan from scratch (glibc), so the parser can run again.
  optind = 0;
  opterr = 0;  // the message below names the option, in our words
  const int argc = static_cast<int>(words.size());
  for (;;) {
    const int c = getopt_long(argc, argv.data(), "hVv", kOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case kHelp: flags.help = true; break;
      case kVersion:
      case kVersionLower: flags.version = true; break;
      case kProfile:
        if (!is_profile_name(optarg)) {
          return CliFlagError{"quillnest-cli: '" + screen_safe(optarg) +
                              "' is no profile name (letters, digits, '-', '_', '.')\n" +
                              cli_usage_line()};
        }
        flags.profile = optarg;
        break;
      case kQuiet: flags.quiet = true; break;
      case kJson: flags.json = true; break;
      case kVerbose: flags.verbose = true; break;
      default: {
        // An unknown short option names itself in optopt; for a long one
        // (unknown, ambiguous, or given a value) it is the word just passed.
        if (optopt == kProfile) {
          return CliFlagError{"quillnest-cli: --profile needs a name\n" + cli_usage_line()};
        }
        std::string name;
        if (optopt > 0 && optopt < 256) {
          name = std::string("-") + static_cast<char>(optopt);
        } else if (optind > 0 && optind <= argc) {
          name = argv[static_cast<std::size_t>(optind - 1)];
        }
        // The word is whatever was typed; it goes to the terminal.
        return CliFlagError{"quillnest-cli: unrecognized option '" + screen_safe(name) + "'\n" +
                            cli_usage_line()};
      }
    }
  }
  // A word on its own was most likely meant as a profile; starting another
  // identity than the one asked for would be worse than refusing.
  if (const std::optional<std::string> word = stray_word(args)) {
    return CliFlagError{"quillnest-cli: unexpected word '" + screen_safe(*word) +
                        "' (a profile is chosen with --profile NAME)\n" + cli_usage_line()};
  }
  // Combinations that mean nothing are refused rather than half obeyed.
  if (flags.quiet && flags.json) {
    return CliFlagError{"quillnest-cli: --quiet and --json cannot be combined\n" +
                        cli_usage_line()};
  }
  if (flags.verbose && !flags.json) {
    return CliFlagError{"quillnest-cli: --verbose works only with --json\n" + cli_usage_line()};
  }
  return flags;
}

}  // namespace qn
