// Every HTTP request the relay routes, on a real relay context (SQLite in
// memory, the commit thread, the hub, the challenges) with one registered user
// the inputs can name. An input is "<method> <target>\n<body>". Whatever
// arrives, the relay answers exactly once, in bounded time, with a status and
// a JSON body; a refusal says why.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/router.h"
#include "common/log.h"
#include "fuzz_check.h"
#include "hub/challenge_store.h"
#include "hub/fanout.h"
#include "hub/online_registry.h"
#include "hub/ws_hub.h"
#include "store/group_commit.h"
#include "store/held_budget.h"
#include "store/sqlite_storage.h"

namespace {

using namespace qn::relay;

// The user the seeds register bundles for: its Ed25519 key is the public half
// of 32 bytes of 7 (the seeds' signatures were made with it).
constexpr const char* kUserId = "a1b2c3d4e5f60718";
constexpr const char* kX25519 = "a1b2c3d4e5f60718a1b2c3d4e5f60718a1b2c3d4e5f60718a1b2c3d4e5f60718";
constexpr const char* kEd25519 = "ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c";

struct Relay {
  Relay() {
    set_log_level(LogLevel::Error);
    storage.register_identity(kUserId, kX25519, kEd25519, false);
  }
  Options options;
  SqliteStorage storage{":memory:"};
  WsHub hub;
  ChallengeStore challenges{std::chrono::milliseconds(options.challenge_ttl_ms)};
  GroupCommit commits{storage};
  LocalOnline online{hub};
  LocalFanout fanout{hub};
  HeldBudget budget{BudgetLimits{}};
  RelayContext ctx{options, storage, hub, challenges, commits, online, fanout, budget, nullptr};
};

// Lives to the end of the process: the commit thread may still be answering.
Relay& relay() {
  static Relay* r = new Relay;
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  const std::string_view line = input.substr(0, line_end);
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;

  Request req;
  req.method = std::string(line.substr(0, space));
  req.target = parse_target(line.substr(space + 1));
  req.body = line_end == std::string_view::npos ? std::string() : std::string(input.substr(line_end + 1));
  req.remote = "127.0.0.1";

  std::promise<Response> answered;
  auto answer = answered.get_future();
  // A second answer would throw here (promise already satisfied) and end the run.
  route_async(relay().ctx, req, [&answered](Response&& r) { answered.set_value(std::move(r)); });
  QN_FUZZ_CHECK(answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
  const Response response = answer.get();

  QN_FUZZ_CHECK(response.status >= 200 && response.status <= 599);
  QN_FUZZ_CHECK(!response.file);  // no release folder is configured
  const auto body = nlohmann::json::parse(response.body, nullptr, false);
  QN_FUZZ_CHECK(!body.is_discarded());
  if (response.status >= 400) {
    QN_FUZZ_CHECK(body.is_object() && body.contains("error") && body["error"].is_string() &&
                  !body["error"].get_ref<const std::string&>().empty());
  }
  return 0;
}
