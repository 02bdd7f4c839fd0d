// One PostgreSQL connection through libpq, and the pool the relay's threads
// share. Statements are prepared once per connection and always run with bound
// parameters in binary form: texts travel as bytea (the exact bytes a client
// sent, whatever the database's encoding) and numbers as 64-bit integers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "store/storage.h"

struct pg_conn;
struct pg_result;

// The database's time in Unix milliseconds, as SQL: nodes judge leases and
// expiry by this one clock, not by their own, which may disagree.
#define QN_PG_NOW_MS "(extract(epoch from clock_timestamp()) * 1000)::bigint"

namespace qn::relay {

// A statement the server refused, with its SQLSTATE (empty when the
// connection failed before the server could answer).
class PgError : public StorageError {
 public:
  PgError(const std::string& what, std::string state)
      : StorageError(what), state_(std::move(state)) {}
  const std::string& state() const { return state_; }

 private:
  std::string state_;
};

// A failure the caller may retry as a whole transaction: another node changed
// the same rows at the same moment (unique key taken, serialization, deadlock).
class PgConflict : public PgError {
 public:
  using PgError::PgError;
};

// A list of texts bound as one bytea[] parameter: many ids in one statement.
struct PgByteaArray {
  const std::vector<std::string>* items;
};

// Numbers bound as one bigint[] parameter.
struct PgInt64Array {
  const std::vector<std::int64_t>* items;
};

using PgParam = std::variant<std::string_view, std::int64_t, PgByteaArray, PgInt64Array>;

class PgResult {
 public:
  explicit PgResult(pg_result* r) : r_(r) {}
  PgResult(PgResult&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  PgResult& operator=(PgResult&&) = delete;
  ~PgResult();

  int rows() const;
  bool is_null(int row, int col) const;
  std::string bytes(int row, int col) const;    // a bytea column
  std::int64_t int64(int row, int col) const;   // a bigint column
  std::int64_t affected() const;                // rows changed by the command

 private:
  pg_result* r_;
};

class PgConnection {
 public:
  // Connects; throws StorageError when the server cannot be reached.
  explicit PgConnection(const std::string& url);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // A plain command without parameters (BEGIN, COMMIT, schema).
  void command(const char* sql);
  // Runs the statement `sql` (prepared on first use under `name`).
  PgResult run(const char* name, const char* sql, std::initializer_list<PgParam> params) {
    return run(name, sql, std::span<const PgParam>(params.begin(), params.size()));
  }
  PgResult run(const char* name, const char* sql, std::span<const PgParam> params);
  // Statements sent together and answered together (one round trip for all).
  // Sent outside a transaction block, they are one transaction: committed
  // once the last has run, rolled back whole when one fails, and that first
  // failure is thrown (PgConflict or PgError) once every answer is read.
  class Pipeline;
  // Whether the connection is still usable; a broken one is reset by the pool.
  bool healthy() const;
  void reset();
  int socket() const;
  pg_conn* raw() { return c_; }

 private:
  void configure();  // the session's settings, after each connection
  [[noreturn]] void fail(const char* what, pg_result* r);
  void prepare(const char* name, const char* sql, int params);
  pg_conn* c_ = nullptr;
  std::unordered_set<std::string> prepared_;
};

class PgConnection::Pipeline {
 public:
  explicit Pipeline(PgConnection& c) : c_(c) {}
  // Queues a statement; nothing is sent before run().
  void add(const char* name, const char* sql, std::initializer_list<PgParam> params) {
    add(name, sql, std::span<const PgParam>(params.begin(), params.size()));
  }
  void add(const char* name, const char* sql, std::span<const PgParam> params);
  // Sends every queued statement and reads their answers, in order.
  std::vector<PgResult> run();

 private:
  struct Statement {
    const char* name;
    std::vector<std::string> values;  // each parameter in binary form
  };
  PgConnection& c_;
  std::vector<Statement> statements_;
};

// A fixed number of connections. A caller waits for a free one for at most
// `wait`: past that the database is too slow or gone, and the request fails
// rather than hanging.
void pg_rollback(PgConnection& c) noexcept;

class PgPool {
 public:
  PgPool(std::string url, std::size_t size, std::chrono::milliseconds wait);

  class Lease {
   public:
    Lease(PgPool& pool, std::unique_ptr<PgConnection> c) : pool_(&pool), c_(std::move(c)) {}
    Lease(Lease&& o) noexcept = default;
    ~Lease();
    PgConnection* operator->() { return c_.get(); }
    PgConnection& operator*() { return *c_; }

   private:
    PgPool* pool_;
    std::unique_ptr<PgConnection> c_;
  };

  Lease acquire();
  const std::string& url() const { return url_; }

 private:
  void give_back(std::unique_ptr<PgConnection> c);

  const std::string url_;
  const std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<PgConnection>> idle_;
  std::size_t unopened_;  // connections not made yet (made on demand)
};

// Runs `change(connection)` as one transaction, again (up to three times in
// all) when it collides with another node's. Shared by every PostgreSQL part.
template <class Change>
auto pg_transaction(PgPool& pool, Change&& change)
    -> decltype(change(std::declval<PgConnection&>())) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    auto c = pool.acquire();
    try {
      c->command("BEGIN");
      if constexpr (std::is_void_v<decltype(change(*c))>) {
        change(*c);
        c->command("COMMIT");
        return;
      } else {
        auto result = change(*c);
        c->command("COMMIT");
        return result;
      }
    } catch (const PgConflict&) {
      pg_rollback(*c);
      if (attempt >= kAttempts) throw;
    } catch (...) {
      pg_rollback(*c);
      throw;
    }
  }
}

}  // namespace qn::relay
