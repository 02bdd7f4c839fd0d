// quillnest-release: the release-signing key and signed releases.
//
//   quillnest-release keygen KEYFILE
//   quillnest-release publish --exe FILE --version TEXT --changelog FILE
//       --platform NAME --base-url URL --key KEYFILE --out DIR
#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "keygen.h"
#include "publish.h"

namespace {

const char* const kUsage =
    "Usage:\n"
    "  quillnest-release keygen KEYFILE\n"
    "      Makes a new release-signing key in KEYFILE (mode 0600; an existing file is\n"
    "      never overwritten) and prints its public key for the client's build setting\n"
    "      QN_RELEASE_PUBLIC_KEY.\n"
    "  quillnest-release publish --exe FILE --version TEXT --changelog FILE\n"
    "      --platform CLI_LINUX|CLI_WINDOWS --base-url URL --key KEYFILE --out DIR\n"
    "      Packs FILE into DIR/quillnest-cli-TEXT-PLATFORM.zip and writes the signed\n"
    "      manifest DIR/PLATFORM.json announcing it at URL/<archive name>.\n"
    "  quillnest-release --help\n";

// Returns 2 for a wrong command line, while the commands return 1 when the work itself fails. Both
// write to standard error, so scripts reading standard output get no stray text.
int usage_error(const std::string& why) {
  std::cerr << "quillnest-release: " << why << "\n" << kUsage;
  return 2;
}

int run_keygen(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage_error("keygen takes one key file");
  std::string error;
  const std::string public_key = qn::release::keygen(args[0], error);
  if (public_key.empty()) {
    std::cerr << "quillnest-release: " << error << "\n";
    return 1;
  }
  // Standard output carries the key alone, for scripts; the hint goes beside it.
  std::cout << public_key << "\n";
  std::cerr << "Signing key written to " << args[0]
            << ". Build the client with -DQN_RELEASE_PUBLIC_KEY=" << public_key << "\n";
  return 0;
}

// Collects the options as name and value pairs in any order. Each name must appear exactly once,
// and nothing is published until the whole line has been accepted.
int run_publish(const std::vector<std::string>& args) {
  std::map<std::string, std::string> given;
  const std::vector<std::string> names = {"--exe",      "--version", "--changelog", "--platform",
                                          "--base-url", "--key",     "--out"};
  // Names sit at even positions and values at odd ones. With "--exe a --version", i = 2 finds no
  // argument 3 and reports a missing value. A value is not compared with the names: in "--exe
  // --version 1.0" the program path becomes "--version", and "1.0" is then the unknown option.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (std::find(names.begin(), names.end(), args[i]) == names.end()) {
      return usage_error("unknown option " + args[i]);
    }
    if (i + 1 >= args.size()) return usage_error(args[i] + " needs a value");
    // emplace() keeps the first value and returns false for a repeated name.
    if (!given.emplace(args[i], args[i + 1]).second) return usage_error(args[i] + " given twice");
  }
  for (const auto& n : names)
    if (!given.contains(n)) return usage_error("publish needs " + n);

  // Filled by position, so this order must match the fields of PublishRequest. Paths convert from
  // strings implicitly, so swapping two of them would still compile.
  qn::release::PublishRequest request{
      given["--exe"],      given["--version"], given["--changelog"], given["--platform"],
      given["--base-url"], given["--key"],     given["--out"]};
  std::string error;
  const auto done = qn::release::publish(request, error);
  // The manifest path is the success signal; `done.archive` can already be set when publishing
  // fails.
  if (done.manifest.empty()) {
    std::cerr << "quillnest-release: " << error << "\n";
    return 1;
  }
  std::cout << "Archive:  " << done.archive.string() << "\n"
            << "Manifest: " << done.manifest.string() << "\n"
            << "Download: " << done.download_url << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage_error("a command is needed");
  // Recognised only as the first argument; after a command it is treated as that command's
  // argument.
  if (args[0] == "--help" || args[0] == "-h") {
    std::cout << kUsage;
    return 0;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "keygen") return run_keygen(rest);
  if (args[0] == "publish") return run_publish(rest);
  return usage_error("unknown command " + args[0]);
}
