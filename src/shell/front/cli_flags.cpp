#include "shell/front/cli_flags.h"

#include <getopt.h>

#include "build_config.h"
#include "text/screen_text.h"

namespace qn {
namespace {

enum Flag : int { kHelp = 1000, kVersion, kQuiet, kJson, kVerbose };

const option kOptions[] = {
    {"help", no_argument, nullptr, kHelp},       {"version", no_argument, nullptr, kVersion},
    {"quiet", no_argument, nullptr, kQuiet},     {"json", no_argument, nullptr, kJson},
    {"verbose", no_argument, nullptr, kVerbose}, {nullptr, 0, nullptr, 0},
};

}  // namespace

std::string cli_usage_line() {
  return "Usage: quillnest-cli [--quiet | --json [--verbose]] [--help] [--version]\n";
}

std::string cli_version_text() { return std::string("quillnest-cli ") + CLIENT_VERSION + "\n"; }

std::string cli_help_text() {
  return cli_usage_line() +
         "\n"
         "QuillNest CLI — terminal messenger with end-to-end encryption.\n"
         "Without options it shows a prompt; type /help there for the commands.\n"
         "\n"
         "Options:\n"
         "  --help      show this text and exit\n"
         "  --version   show the version and exit\n"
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
         "  XDG_DATA_HOME, HOME  locate the data folder\n"
         "\n"
         "Files:\n"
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
    const int c = getopt_long(argc, argv.data(), "", kOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case kHelp: flags.help = true; break;
      case kVersion: flags.version = true; break;
      case kQuiet: flags.quiet = true; break;
      case kJson: flags.json = true; break;
      case kVerbose: flags.verbose = true; break;
      default: {
        // An unknown short option names itself in optopt; for a long one
        // (unknown, ambiguous, or given a value) it is the word just passed.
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
