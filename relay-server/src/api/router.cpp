#include "api/router.h"

#include "api/auth.h"
#include "api/messages.h"
#include "api/prekeys.h"
#include "api/presence.h"
#include "api/register.h"
#include "api/release_files.h"
#include "api/releases.h"
#include "api/retirement.h"
#include "base/account_retirement.h"
#include "base/registration_proof.h"
#include "common/log.h"

namespace qn::relay {
namespace {

// "/identity/abc" with prefix "/identity/" gives "abc" (percent-decoded);
// nullopt when the path has another shape (including further slashes).
std::optional<std::string> path_param(const std::string& path, std::string_view prefix) {
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  std::string rest = path.substr(prefix.size());
  if (rest.find('/') != std::string::npos) return std::nullopt;
  return percent_decode(rest);
}

Response dispatch(RelayContext& ctx, const Request& req) {
  const std::string& p = req.target.path;
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";
  auto wrong_method = [] { return error_response(405, "method not allowed"); };

  if (p == "/register") return post ? handle_register(ctx, req) : wrong_method();
  if (p == "/register/identity") return post ? handle_register_identity(ctx, req) : wrong_method();
  if (p == kRetirePath) return post ? handle_retire(ctx, req) : wrong_method();
  if (p == kRegistrationKeyPath) return get ? handle_registration_key(ctx) : wrong_method();
  if (p == "/prekey/upload") return post ? handle_prekey_upload(ctx, req) : wrong_method();
  if (p == "/presence/query") return post ? handle_presence_query(ctx, req) : wrong_method();
  // POST /send and POST /ack are answered after their commit (route_async).
  if (p == "/send" || p == "/ack") return wrong_method();
  if (p == "/auth/challenge") return get ? handle_challenge(ctx, req) : wrong_method();
  if (p == "/version") return get ? handle_version(ctx, req) : wrong_method();
  if (p == "/ws") return error_response(400, "WebSocket upgrade expected");
  if (p == "/bench/sink" && ctx.options.bench_sink) {
    return post ? handle_bench_sink(ctx, req) : wrong_method();
  }
  if (auto id = path_param(p, "/identity/")) return get ? handle_get_identity(ctx, *id) : wrong_method();
  if (auto id = path_param(p, "/prekey/")) return get ? handle_get_prekey(ctx, *id) : wrong_method();
  if (auto name = path_param(p, kReleaseFilesPath)) {
    return get ? handle_release_file(ctx, *name) : wrong_method();
  }
  if (auto id = path_param(p, "/messages/")) {
    return get ? handle_fetch_messages(ctx, req, *id) : wrong_method();
  }
  return error_response(404, "not found");
}

}  // namespace

void route_async(RelayContext& ctx, const Request& req, const Reply& reply) {
  const std::string& p = req.target.path;
  const bool post = req.method == "POST";
  if (post && (p == "/send" || p == "/ack")) {
    // The handlers answer or queue as their very last step, so an exception
    // means no answer was given and nothing was queued.
    try {
      if (p == "/send") {
        handle_send(ctx, req, reply);
      } else {
        handle_ack(ctx, req, reply);
      }
    } catch (const std::exception& e) {
      log_line(LogLevel::Error, std::string("internal error: ") + e.what());
      reply(error_response(500, "internal error"));
    }
    return;
  }
  // Answered from memory alone: at once, on the io thread.
  if (p == "/version" || p == "/bench/sink" || !ctx.storage_tasks) {
    reply(route(ctx, req));
    return;
  }
  // Everything else may wait for the database: on a storage thread, so that
  // no io thread waits. When those are this far behind, a prompt refusal the
  // client retries beats an answer that comes after its time-out.
  auto task = [&ctx, req, reply] { reply(route(ctx, req)); };
  if (!ctx.storage_tasks->try_post(std::move(task))) {
    reply(error_response(503, "the relay is busy; try again shortly"));
  }
}

Response route(RelayContext& ctx, const Request& req) {
  try {
    return dispatch(ctx, req);
  } catch (const StorageError& e) {
    log_line(LogLevel::Error, std::string("storage: ") + e.what());
    return error_response(500, "storage failure");
  } catch (const std::exception& e) {
    log_line(LogLevel::Error, std::string("internal error: ") + e.what());
    return error_response(500, "internal error");
  }
}

}  // namespace qn::relay
