// The benchmark's PostgreSQL configurations: scripts/cluster started with a
// state file, whose ports and process ids the load then uses, and stopped
// (everything removed) afterwards.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ClusterSetup {
  unsigned short front_port = 0;         // nginx
  std::vector<unsigned short> node_ports;
  std::vector<pid_t> node_pids;
  pid_t postgres_pid = -1;               // the postmaster; its backends are its children
  pid_t redis_pid = -1;                  // -1 without a bus
  pid_t nginx_pid = -1;
  std::vector<std::string> db_urls;  // one per shard
};

class ClusterProcess {
 public:
  // Starts `script` with `nodes` nodes (and a bus when `bus`), the relays
  // getting `relay_args`; waits (at most a minute) for its state file.
  // Throws std::runtime_error when it does not come up.
  ClusterProcess(const std::string& script, const std::string& relay_bin, int nodes, bool bus,
                 const std::vector<std::string>& relay_args, int shards = 1);
  ~ClusterProcess();
  ClusterProcess(const ClusterProcess&) = delete;
  ClusterProcess& operator=(const ClusterProcess&) = delete;

  const ClusterSetup& setup() const { return setup_; }

 private:
  pid_t pid_ = -1;
  std::string state_path_;
  ClusterSetup setup_;
};

// CPU seconds (user + system) of `root` and its direct children, from /proc:
// the postmaster and its backends.
double tree_cpu_seconds(pid_t root);

// Messages left in the cluster's databases; -1 when one cannot be read.
long long pg_count_held(const std::vector<std::string>& urls);

// What the database is doing while a load runs, sampled from pg_stat_activity
// every 100 ms: how many of the relay's transactions are running at once, and
// how many of them wait on the WAL (its flush at commit). Several commits
// waiting at once share one flush. The samples' own statements (a tenth of a
// millisecond each) count in the database's CPU.
struct PgActivity {
  int samples = 0;
  double active = 0;    // mean statements in progress
  double wal_wait = 0;  // mean of those waiting on the WAL
  double committing = 0;  // mean of those running COMMIT
};

class PgActivitySampler {
 public:
  explicit PgActivitySampler(const std::string& url);
  ~PgActivitySampler();
  PgActivitySampler(const PgActivitySampler&) = delete;
  PgActivitySampler& operator=(const PgActivitySampler&) = delete;
  // Stops sampling; the means of what was seen.
  PgActivity finish();

 private:
  struct State;
  State* state_;
};
