// quillnest-relay: keeps identities, pre-key bundles and held messages, and
// pushes messages to connected users.
#include <sodium.h>

#include <iostream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/options.h"
#include "net/fd_limit.h"
#include "net/http_server.h"
#include "store/sqlite_storage.h"
#ifdef QN_RELAY_CLUSTER
#include "cluster/cluster_node.h"
#include "cluster/pg_shards.h"
#include "store/pg_storage.h"
#endif

// Turns the command line into options and hands the process to run_relay with one storage backend
// chosen from them. Logging, the open-files limit and libsodium are set up first, in that order,
// before a database is opened. Each storage object is a local of the block that calls run_relay,
// so it outlives the relay using it. A StorageError that reaches main ends the process with status
// 1.
int main(int argc, char** argv) {
  using namespace qn::relay;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parse_options(args);
  if (auto* early = std::get_if<EarlyExit>(&parsed)) {
    (early->status == 0 ? std::cout : std::cerr) << early->text;
    return early->status;
  }
  // A reference into parsed, which stays alive until main returns and so covers the whole run.
  const Options& options = std::get<Options>(parsed);
  set_log_level(options.log_level);
  prepare_open_files(options.max_connections);

  if (sodium_init() < 0) {
    std::cerr << "quillnest-relay: libsodium failed to initialise\n";
    return 1;
  }
  try {
#ifdef QN_RELAY_CLUSTER
    if (options.move_users) {
      const auto moved = move_users(options.db_shards);
      std::cout << "quillnest-relay: moved " << moved << " user(s) to their shards\n";
      return 0;
    }
    // Tested before db_path: with two or more shards, db_path no longer picks the backend.
    if (options.db_shards.size() > 1) {
      ShardedStorage storage(options.db_shards, options.db_pool_size);
      std::vector<PgStorage*> shards;
      for (std::size_t i = 0; i < storage.size(); ++i) shards.push_back(&storage.shard(i));
      return run_relay(options, storage,
                       [&](WsHub& hub) { return cluster_parts(options, shards, hub); });
    }
    if (is_postgres_url(options.db_path)) {
      PgStorage storage(options.db_path, options.db_pool_size);
      return run_relay(options, storage,
                       [&](WsHub& hub) { return cluster_parts(options, {&storage}, hub); });
    }
#else
    // Refused here because the code below would otherwise open a PostgreSQL URL as a SQLite file
    // name.
    if (options.move_users || options.db_shards.size() > 1 || is_postgres_url(options.db_path)) {
      std::cerr << "quillnest-relay: this build has no cluster mode (PostgreSQL); "
                   "--db names a SQLite file\n";
      return 2;
    }
#endif
    SqliteStorage storage(options.db_path);
    return run_relay(options, storage);
  } catch (const StorageError& e) {
    std::cerr << "quillnest-relay: database: " << e.what() << "\n";
    return 1;
  }
}
