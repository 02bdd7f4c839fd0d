/*
 * Turns the command line into either a filled Options or an EarlyExit with the text to print and
 * the status to end with. parse_options walks the arguments once from left to right, sets flags at
 * once and sends every value through one if-chain, where numbers go through parse_number and the
 * listen address through parse_listen. The first bad argument, or a request for help or the
 * version, ends the walk. Rules that span several options wait until the loop is done, so they see
 * the final values.
 */
#include "common/options.h"

#include <charconv>
#include <thread>

namespace qn::relay {
namespace {

// Reads a whole decimal number within min..max, both included. from_chars takes no leading space
// or plus sign, and the end check turns down trailing text, so "8" passes but "8x", " 8" and "" do
// not. A number too large for T comes back as an error and is not wrapped. `out` is written only
// on success, so a caller can pass a field that already holds its default.
template <class T>
bool parse_number(const std::string& text, T& out, T min, T max) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
    return false;
  }
  out = value;
  return true;
}

// "HOST:PORT", "[v6]:PORT" or ":PORT" (all interfaces).
bool parse_listen(const std::string& text, std::string& host, std::uint16_t& port) {
  // The last colon splits host from port, so the colons of an IPv6 address stay with the host:
  // "[::1]:3000" gives "[::1]" and "3000".
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = text.substr(0, colon);
  // The size test comes first because front() and back() need a non-empty string, and ":3000"
  // leaves the host empty.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) h = "0.0.0.0";
  std::uint16_t p = 0;
  // Port 0 passes; by socket convention it asks the system to pick a free port. Host and port are
  // stored only after this check, so a bad value changes neither.
  if (!parse_number<std::uint16_t>(text.substr(colon + 1), p, 0, 65535)) return false;
  host = h;
  port = p;
  return true;
}

}  // namespace

// The defaults quoted here are typed by hand, not drawn from Options, so a default changed there
// must be changed here too: 268435456, for instance, is the 256ull << 20 of
// max_held_bytes_per_recipient. The thread default is worked out in parse_options.
std::string usage_text() {
  return
      "Usage: quillnest-relay [OPTIONS]\n"
      "\n"
      "Relay server for QuillNest: keeps identities and pre-key bundles, holds\n"
      "messages for offline users and pushes them over WebSocket.\n"
      "\n"
      "Options:\n"
      "  --listen HOST:PORT          address to listen on (default 127.0.0.1:3000)\n"
      "  --db PATH                   SQLite database file (default relay.db; :memory: keeps\n"
      "                              everything in memory)\n"
      "  --release-dir DIR           serve release manifests DIR/<platform>.json at /version\n"
      "                              and the archives DIR/<name>.zip at /releases/<name>.zip\n"
      "  --message-ttl-days N        drop held messages older than N days (default 30)\n"
      "  --allow-unauthenticated-ws  accept /ws connections without a signed challenge\n"
      "  --trust-proxy               take the client address from X-Forwarded-For (only\n"
      "                              behind a reverse proxy that sets it)\n"
      "  --log-level LEVEL           error, warn, info (default) or debug\n"
      "  --threads N                 worker threads (default 2; 4 with four or more cores)\n"
      "  --max-held-messages N       held messages per recipient before /send answers 429\n"
      "                              (default 10000)\n"
      "  --max-held-bytes-per-recipient N\n"
      "                              bytes of held messages per recipient (default\n"
      "                              268435456, 256 MiB); past that /send answers 429\n"
      "  --sender-share PERCENT      of a recipient's places and bytes, what one sender\n"
      "                              and what one posting address may hold (default 25)\n"
      "  --stranger-share PERCENT    of a recipient's places and bytes, what senders it\n"
      "                              has never acknowledged may hold together (default 50)\n"
      "  --max-held-bytes-per-address N\n"
      "                              bytes of held messages posted from one address\n"
      "                              (default 1073741824, 1 GiB); past that /send answers 507\n"
      "  --max-held-bytes N          bytes of held messages in all (default 17179869184,\n"
      "                              16 GiB); past that /send answers 507\n"
      "  --max-connections N         open connections at most (default 10000); more are\n"
      "                              answered 503 and closed\n"
      "  --max-connections-per-address N\n"
      "                              open connections from one address at most (default\n"
      "                              256; 0: no bound); not counted with --trust-proxy,\n"
      "                              where the proxy bounds its clients\n"
      "  --max-push-connections-per-user N\n"
      "                              push connections of one user at most (default 16;\n"
      "                              0: no bound); more are answered 429\n"
      "  --help                      show this text\n"
      "  --version                   show the version\n"
      "\n"
      "Several relays on one user base (cluster mode):\n"
      "  --db postgresql://USER@HOST:PORT/DB\n"
      "                              keep everything in PostgreSQL instead of SQLite; the\n"
      "                              tables are created or migrated at start\n"
      "  --db-pool N                 database connections per relay (default 8)\n"
      "  --bus redis://HOST:PORT     tell the other relays of new messages, receipts and\n"
      "                              acknowledgements over Redis publish/subscribe\n"
      "  --node-lease-ms N           a relay that has not renewed its lease this long\n"
      "                              counts as gone, and its users offline (default 15000)\n"
      "  --db URL --db URL ...       several PostgreSQL databases: each user's account,\n"
      "                              keys and held messages live on one of them (shards),\n"
      "                              chosen from the user id; keep the order fixed\n"
      "  --move-users                with every relay stopped, after adding a shard at the\n"
      "                              end of the --db list: move the users the new list\n"
      "                              places elsewhere, then exit\n"
      "  Every relay of a cluster gets the same --db and --bus, and --trust-proxy behind\n"
      "  the load balancer. The operator backs up the PostgreSQL database (pg_dump or\n"
      "  continuous archiving); a newer relay migrates the schema at its start, so stop\n"
      "  every older relay before starting one of a newer version.\n"
      "\n"
      "Testing and benchmarking:\n"
      "  --message-ttl-ms N          message lifetime in milliseconds (overrides days)\n"
      "  --challenge-ttl-ms N        lifetime of an auth challenge (default 60000)\n"
      "  --ping-interval-ms N        WebSocket ping interval (default 30000)\n"
      "  --idle-timeout-ms N         close a WebSocket silent this long (default 90000)\n"
      "  --request-timeout-ms N      time for a whole HTTP request, and between requests\n"
      "                              on a kept-alive connection (default 30000)\n"
      "  --push-window N             held messages in flight per push connection (default 64)\n"
      "  --unacked-timeout-ms N      a pushed message unacknowledged this long leaves the\n"
      "                              window; it is pushed again on the next connection\n"
      "                              (default 60000)\n"
      "  --bench-sink                add POST /bench/sink: parses and answers like /send\n"
      "                              without storing or pushing\n";
}

std::variant<Options, EarlyExit> parse_options(const std::vector<std::string>& args) {
  Options o;
  unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown; that falls to 2 as well. A
  // later --threads overwrites this.
  o.threads = hw >= 4 ? 4 : 2;

  // Wraps a refusal as exit status 2, apart from the 0 of --help and --version, and adds the
  // program name and the hint, so callers pass only the reason.
  auto fail = [](const std::string& why) {
    return EarlyExit{2, "quillnest-relay: " + why + "\nTry 'quillnest-relay --help'.\n"};
  };

  // Kept apart from o.message_ttl_ms so that a later --message-ttl-days cannot overwrite it.
  std::optional<std::int64_t> ttl_ms_override;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves `i` on to the value, so the loop does not read it again as an option. Whatever follows
    // is taken as it stands: in "--db --help" the path is "--help".
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    // Answers as soon as it is reached: arguments after it are not looked at, but a mistake before
    // it has already ended the walk with status 2.
    if (a == "--help" || a == "-h") return EarlyExit{0, usage_text()};
    if (a == "--version") return EarlyExit{0, std::string("quillnest-relay ") + QN_RELAY_VERSION + "\n"};
    if (a == "--allow-unauthenticated-ws") { o.allow_unauthenticated_ws = true; continue; }
    if (a == "--trust-proxy") { o.trust_proxy = true; continue; }
    if (a == "--bench-sink") { o.bench_sink = true; continue; }
    if (a == "--no-push-requests") { o.no_push_requests = true; continue; }
    if (a == "--move-users") { o.move_users = true; continue; }

    // Each option that takes a value must be named both here and in the chain below. One missing
    // here is refused as unknown; one named here but without a branch of its own ends in the last
    // else, which reads it as milliseconds.
    const bool takes_value =
        a == "--listen" || a == "--db" || a == "--release-dir" || a == "--message-ttl-days" ||
        a == "--log-level" || a == "--threads" || a == "--max-held-messages" ||
        a == "--max-connections" || a == "--push-window" || a == "--message-ttl-ms" ||
        a == "--challenge-ttl-ms" || a == "--ping-interval-ms" || a == "--idle-timeout-ms" ||
        a == "--request-timeout-ms" || a == "--unacked-timeout-ms" || a == "--db-pool" ||
        a == "--bus" || a == "--node-lease-ms" || a == "--max-connections-per-address" ||
        a == "--max-push-connections-per-user" || a == "--max-held-bytes-per-recipient" ||
        a == "--sender-share" || a == "--stranger-share" ||
        a == "--max-held-bytes-per-address" || a == "--max-held-bytes";
    if (!takes_value) return fail("unknown option '" + a + "'");
    if (!value(v)) return fail("option '" + a + "' needs a value");

    if (a == "--listen") {
      if (!parse_listen(v, o.listen_host, o.listen_port)) return fail("bad --listen '" + v + "'");
    } else if (a == "--db") {
      if (v.empty()) return fail("--db needs a path");
      // PostgreSQL databases add up to shards; a SQLite file replaces what
      // came before (and is replaced by a database after it), as one --db
      // always replaced another.
      const auto is_pg = [](const std::string& db) {
        // rfind with position 0 can match only at the start, so this is a prefix test that does
        // not search the rest of the text.
        return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
      };
      if (!is_pg(v) || o.db_shards.empty() || !is_pg(o.db_shards.front())) o.db_shards.clear();
      o.db_shards.push_back(v);
      // db_path follows the first entry, and since the kinds never mix, the --bus check at the end
      // can judge the whole list by it. Without any --db the list stays empty and db_path keeps
      // its default.
      o.db_path = o.db_shards.front();
    } else if (a == "--release-dir") {
      o.release_dir = v;
    } else if (a == "--message-ttl-days") {
      std::int64_t days = 0;
      if (!parse_number<std::int64_t>(v, days, 1, 36500)) return fail("bad --message-ttl-days");
      // `days` is 64 bits wide, so the product is too: 30 days make 2,592,000,000 ms, already past
      // 32 bits, and the limit of 36500 days makes 3,153,600,000,000.
      o.message_ttl_ms = days * 24 * 3600 * 1000;
    } else if (a == "--log-level") {
      auto level = parse_log_level(v);
      if (!level) return fail("bad --log-level '" + v + "'");
      o.log_level = *level;
    } else if (a == "--threads") {
      if (!parse_number<unsigned>(v, o.threads, 1, 64)) return fail("bad --threads");
    } else if (a == "--max-held-messages") {
      if (!parse_number<std::size_t>(v, o.max_held_per_recipient, 1, 100'000'000)) {
        return fail("bad --max-held-messages");
      }
    } else if (a == "--max-connections") {
      if (!parse_number<std::size_t>(v, o.max_connections, 1, 1'000'000)) {
        return fail("bad --max-connections");
      }
    } else if (a == "--max-held-bytes-per-recipient") {
      // The upper limit 1 << 50 is 1 PiB; even multiplied by 100, as for a percentage, it still
      // fits in 64 bits.
      if (!parse_number<std::uint64_t>(v, o.max_held_bytes_per_recipient, 1, 1ull << 50)) {
        return fail("bad --max-held-bytes-per-recipient");
      }
    } else if (a == "--max-held-bytes-per-address") {
      if (!parse_number<std::uint64_t>(v, o.max_held_bytes_per_address, 1, 1ull << 50)) {
        return fail("bad --max-held-bytes-per-address");
      }
    } else if (a == "--max-held-bytes") {
      if (!parse_number<std::uint64_t>(v, o.max_held_bytes, 1, 1ull << 50)) {
        return fail("bad --max-held-bytes");
      }
    } else if (a == "--sender-share") {
      if (!parse_number<unsigned>(v, o.sender_share_percent, 1, 100)) {
        return fail("bad --sender-share");
      }
    } else if (a == "--stranger-share") {
      if (!parse_number<unsigned>(v, o.stranger_share_percent, 1, 100)) {
        return fail("bad --stranger-share");
      }
    } else if (a == "--max-connections-per-address") {
      // The range starts at 0 here and for the per-user bound, because 0 lifts those two limits.
      // The other counts start at 1.
      if (!parse_number<std::size_t>(v, o.max_connections_per_address, 0, 1'000'000)) {
        return fail("bad --max-connections-per-address");
      }
    } else if (a == "--max-push-connections-per-user") {
      if (!parse_number<std::size_t>(v, o.max_push_connections_per_user, 0, 1'000'000)) {
        return fail("bad --max-push-connections-per-user");
      }
    } else if (a == "--db-pool") {
      if (!parse_number<std::size_t>(v, o.db_pool_size, 1, 1000)) return fail("bad --db-pool");
    } else if (a == "--bus") {
      // Only the scheme is checked at this point; the text is stored whole, with its prefix.
      if (v.rfind("redis://", 0) != 0) return fail("--bus takes redis://HOST:PORT");
      o.bus_url = v;
    } else if (a == "--node-lease-ms") {
      if (!parse_number<std::int64_t>(v, o.node_lease_ms, 1000, 3'600'000)) {
        return fail("bad --node-lease-ms");
      }
    } else if (a == "--push-window") {
      if (!parse_number<std::size_t>(v, o.push_window_messages, 1, 100'000)) {
        return fail("bad --push-window");
      }
    } else {
      // Shared by the options given as plain milliseconds, from 1 ms to 100 years of 365 days. The
      // LL makes the limit a 64-bit product.
      std::int64_t ms = 0;
      if (!parse_number<std::int64_t>(v, ms, 1, 100LL * 365 * 24 * 3600 * 1000)) {
        return fail("bad " + a);
      }
      // The final else stands for --idle-timeout-ms, the one name left. A new millisecond option
      // needs its own line before it, or it would set the idle timeout.
      if (a == "--message-ttl-ms") ttl_ms_override = ms;
      else if (a == "--challenge-ttl-ms") o.challenge_ttl_ms = ms;
      else if (a == "--ping-interval-ms") o.ping_interval_ms = ms;
      else if (a == "--request-timeout-ms") o.request_timeout_ms = ms;
      else if (a == "--unacked-timeout-ms") o.unacked_timeout_ms = ms;
      else o.idle_timeout_ms = ms;
    }
  }
  // Done after the loop so that milliseconds beat days in either order: "--message-ttl-ms 5000
  // --message-ttl-days 2" gives 5000.
  if (ttl_ms_override) o.message_ttl_ms = *ttl_ms_override;
  // Compares each pair of entries once, as plain text; with three shards the pairs are (1,0),
  // (2,0) and (2,1). A lone SQLite path has nothing to be compared with.
  for (std::size_t i = 0; i < o.db_shards.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (o.db_shards[i] == o.db_shards[j]) return fail("the same --db twice");
    }
  }
  // Checked here because --move-users may stand before the --db options it depends on. With fewer
  // than two databases there is nowhere to move a user.
  if (o.move_users && o.db_shards.size() < 2) return fail("--move-users needs several --db");
  // The bus joins nodes that share a PostgreSQL database; beside a SQLite file
  // it would do nothing, and saying so beats ignoring it.
  if (o.bus_url && o.db_path.rfind("postgresql://", 0) != 0 &&
      o.db_path.rfind("postgres://", 0) != 0) {
    return fail("--bus needs --db postgresql://...");
  }
  return o;
}

// Applies the same two prefixes, in lower case, as the --db and --bus checks in parse_options. A
// scheme added to one of these places must be added to the others, or they will disagree on what
// is a file.
bool is_postgres_url(const std::string& db) {
  return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

}  // namespace qn::relay
