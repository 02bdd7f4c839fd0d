// Command-line options of quillnest-relay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/log.h"

namespace qn::relay {

struct Options {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 3000;
  std::string db_path = "relay.db";
  std::optional<std::string> release_dir;
  std::int64_t message_ttl_ms = 30LL * 24 * 3600 * 1000;
  bool allow_unauthenticated_ws = false;
  bool trust_proxy = false;
  LogLevel log_level = LogLevel::Info;

  // Tuning.
  unsigned threads = 2;
  std::size_t max_held_per_recipient = 10000;
  // Held messages: the bytes one recipient may hold; the share (in percent of
  // its places and bytes) one sender, or one posting address, may hold; the
  // share senders it has never acknowledged may hold together; the bytes
  // posted from one address, and by everyone, that may be held.
  std::uint64_t max_held_bytes_per_recipient = 256ull << 20;
  unsigned sender_share_percent = 25;
  unsigned stranger_share_percent = 50;
  std::uint64_t max_held_bytes_per_address = 1ull << 30;
  std::uint64_t max_held_bytes = 16ull << 30;
  std::size_t max_connections = 10000;
  // One address (without --trust-proxy) and one user may hold only so many of
  // those places; 0 lifts the bound.
  std::size_t max_connections_per_address = 256;
  std::size_t max_push_connections_per_user = 16;

  // Flow control of held messages on one push connection: at most this many
  // messages, or about this many bytes, pushed and not yet acknowledged.
  std::size_t push_window_messages = 64;
  std::size_t push_window_bytes = 4 * 1024 * 1024;

  // Short time limits for tests; the defaults are the production values.
  std::int64_t challenge_ttl_ms = 60'000;
  std::int64_t ping_interval_ms = 30'000;
  std::int64_t idle_timeout_ms = 90'000;
  // A pushed message unacknowledged this long stops holding a place in the window.
  std::int64_t unacked_timeout_ms = 60'000;
  // Time allowed to a keep-alive connection for its next whole request.
  std::int64_t request_timeout_ms = 30'000;

  // Several nodes on one PostgreSQL database (--db postgresql://...).
  std::size_t db_pool_size = 8;  // connections per node
  // Every --db given, in order: several PostgreSQL databases are shards.
  std::vector<std::string> db_shards;
  bool move_users = false;  // --move-users: carry users over to their shards, then exit
  std::optional<std::string> bus_url;  // cross-node fan-out: redis://HOST:PORT
  std::int64_t node_lease_ms = 15'000;  // a node silent this long counts as gone

  // Adds POST /bench/sink, which answers like /send without storing or pushing.
  bool bench_sink = false;
  // Hidden, for tests and operators: signed push connections are not offered
  // requests, so clients post and acknowledge over HTTP only.
  bool no_push_requests = false;
};

// What the program should do instead of running: print `text` and exit with `status`.
struct EarlyExit {
  int status;
  std::string text;
};

std::variant<Options, EarlyExit> parse_options(const std::vector<std::string>& args);

std::string usage_text();

// Whether `db` names a PostgreSQL database rather than a SQLite file.
bool is_postgres_url(const std::string& db);

}  // namespace qn::relay
