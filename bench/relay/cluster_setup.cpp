/*
 * Starts a cluster through an outside script, learns its ports and process ids from a state file,
 * and takes measurements on running databases. ClusterProcess owns the script process: its
 * constructor returns once the state file has been read, and its destructor ends the script.
 * tree_cpu_seconds and pg_count_held each take one reading, from a pid or a list of URLs.
 * PgActivitySampler instead keeps a thread querying the database until finish() joins it and
 * averages what it summed.
 */
#include "cluster_setup.h"

#include <dirent.h>
#include <libpq-fe.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "load_figures.h"

extern char** environ;

namespace {

// "KEY=value" or KEY="a b" lines, as scripts/cluster writes them.
std::string value_of(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string v = line.substr(key.size() + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

// Reading stops at the first word that is not a number: "8081 8082" gives two entries, an empty
// text none.
template <class T>
std::vector<T> numbers(const std::string& text) {
  std::istringstream in(text);
  std::vector<T> out;
  long long n = 0;
  while (in >> n) out.push_back(static_cast<T>(n));
  return out;
}

pid_t parent_of(pid_t pid) {
  // The parent's pid is field 4, the second after the command name.
  const auto fields = proc_stat_fields(pid);
  return fields.size() < 2 ? -1 : static_cast<pid_t>(std::stoll(fields[1]));
}

}  // namespace

ClusterProcess::ClusterProcess(const std::string& script, const std::string& relay_bin, int nodes,
                               bool bus, const std::vector<std::string>& relay_args,
                               int shards) {
  state_path_ = (std::filesystem::temp_directory_path() /
                 ("qn-bench-cluster-" + std::to_string(getpid()) + "-" + std::to_string(nodes)))
                    .string();
  // A state file left by an earlier process with the same pid would be taken for this cluster's.
  std::filesystem::remove(state_path_);
  // nginx's port: a free one, as for every other server.
  std::vector<std::string> args = {script,      "--nodes", std::to_string(nodes),
                                   "--relay",   relay_bin, "--state",
                                   state_path_, "--port",  std::to_string(free_loopback_port())};
  if (!bus) args.push_back("--no-bus");
  args.push_back("--shards");
  args.push_back(std::to_string(shards));
  args.push_back("--");
  args.insert(args.end(), relay_args.begin(), relay_args.end());
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, script.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + script);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG makes this a check, not a wait: a script that died is noticed on the next 50 ms
    // round rather than after the full minute.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("scripts/cluster ended at start");
    }
    std::ifstream in(state_path_);
    if (in) {
      std::stringstream all;
      all << in.rdbuf();
      text = all.str();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (text.empty()) throw std::runtime_error("scripts/cluster did not come up in a minute");
  setup_.front_port = static_cast<unsigned short>(std::stoi(value_of(text, "FRONT_PORT")));
  setup_.node_ports = numbers<unsigned short>(value_of(text, "NODE_PORTS"));
  setup_.node_pids = numbers<pid_t>(value_of(text, "NODE_PIDS"));
  setup_.postgres_pid = static_cast<pid_t>(std::stoi(value_of(text, "PG_PID")));
  const std::string redis = value_of(text, "REDIS_PID");
  setup_.redis_pid = redis.empty() ? -1 : static_cast<pid_t>(std::stoi(redis));
  setup_.nginx_pid = static_cast<pid_t>(std::stoi(value_of(text, "NGINX_PID")));
  std::istringstream urls(value_of(text, "DB_URL"));
  for (std::string url; urls >> url;) setup_.db_urls.push_back(url);
}

ClusterProcess::~ClusterProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::filesystem::remove(state_path_);
}

double tree_cpu_seconds(pid_t root) {
  double total = process_cpu_seconds(root);
  if (total < 0) return -1;
  DIR* d = opendir("/proc");
  if (!d) return total;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    if (parent_of(static_cast<pid_t>(pid)) == root) {
      double c = process_cpu_seconds(static_cast<pid_t>(pid));
      // A child that ended since it was listed reads as -1 and must not lower the sum.
      if (c > 0) total += c;
    }
  }
  closedir(d);
  return total;
}

// Connects to each shard in turn. `n` stays -1 unless the query gives its single row, and one such
// shard makes the whole result -1, because a partial sum would look like a real count.
long long pg_count_held(const std::vector<std::string>& urls) {
  long long total = 0;
  for (const auto& url : urls) {
    PGconn* c = PQconnectdb(url.c_str());
    long long n = -1;
    if (PQstatus(c) == CONNECTION_OK) {
      PGresult* r = PQexec(c, "SELECT count(*) FROM messages");
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1)
        n = std::stoll(PQgetvalue(r, 0, 0));
      PQclear(r);
    }
    PQfinish(c);
    if (n < 0) return -1;
    total += n;
  }
  return urls.empty() ? -1 : total;
}

// Shared by the sampler and its thread. `sums` belongs to the thread until finish() has joined it;
// `stop` is the one field both use while it runs.
struct PgActivitySampler::State {
  std::string url;
  std::atomic<bool> stop{false};
  PgActivity sums;
  std::thread thread;
};

PgActivitySampler::PgActivitySampler(const std::string& url) : state_(new State) {
  state_->url = url;
  state_->thread = std::thread([s = state_] {
    PGconn* c = PQconnectdb(s->url.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      PQfinish(c);
      return;
    }
    // The query leaves out its own session, which would otherwise count as active in every sample.
    const char* sql =
        "SELECT count(*) FILTER (WHERE state = 'active'), "
        "count(*) FILTER (WHERE state = 'active' AND wait_event IN ('WALSync', 'WALWrite')), "
        "count(*) FILTER (WHERE state = 'active' AND query ILIKE 'COMMIT%') "
        "FROM pg_stat_activity WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()";
    while (!s->stop.load()) {
      PGresult* r = PQexec(c, sql);
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
        ++s->sums.samples;
        s->sums.active += std::stod(PQgetvalue(r, 0, 0));
        s->sums.wal_wait += std::stod(PQgetvalue(r, 0, 1));
        s->sums.committing += std::stod(PQgetvalue(r, 0, 2));
      }
      PQclear(r);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    PQfinish(c);
  });
}

// Can be called again: the join happens the first time, and the division is done on a copy, so the
// totals stay as they were. With 50 samples summing to 150 active, the mean is 3. No samples, as
// after a failed connection, gives zeros.
PgActivity PgActivitySampler::finish() {
  if (state_->thread.joinable()) {
    state_->stop = true;
    state_->thread.join();
  }
  PgActivity a = state_->sums;
  if (a.samples > 0) {
    a.active /= a.samples;
    a.wal_wait /= a.samples;
    a.committing /= a.samples;
  }
  return a;
}

PgActivitySampler::~PgActivitySampler() {
  // The thread uses the state, so it must have ended before the delete.
  finish();
  delete state_;
}
