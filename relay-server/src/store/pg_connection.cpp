#include "store/pg_connection.h"

#include <endian.h>
#include <libpq-fe.h>

#include <cstring>
#include <optional>

#include "common/log.h"

namespace qn::relay {
namespace {

// SQLSTATE classes that mean "try the whole transaction again".
bool is_conflict(const char* state) {
  if (!state) return false;
  std::string_view s(state);
  return s == "23505" || s == "40001" || s == "40P01";
}

void put_int32(std::string& out, std::uint32_t v) {
  const std::uint32_t be = htobe32(v);
  out.append(reinterpret_cast<const char*>(&be), 4);
}

// PostgreSQL's binary form of a one-dimensional array without NULLs, each
// element's bytes given by `element(i)`.
template <class Element>
std::string encode_array(std::uint32_t element_oid, std::size_t count, Element element) {
  std::string out;
  put_int32(out, count == 0 ? 0 : 1);  // dimensions
  put_int32(out, 0);                   // no NULLs
  put_int32(out, element_oid);
  if (count != 0) {
    put_int32(out, static_cast<std::uint32_t>(count));
    put_int32(out, 1);  // lower bound
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view bytes = element(i);
    put_int32(out, static_cast<std::uint32_t>(bytes.size()));
    out += bytes;
  }
  return out;
}

std::string encode_bytea_array(const std::vector<std::string>& items) {
  constexpr std::uint32_t kByteaOid = 17;
  return encode_array(kByteaOid, items.size(),
                      [&](std::size_t i) { return std::string_view(items[i]); });
}

std::string encode_int64_array(const std::vector<std::int64_t>& items) {
  constexpr std::uint32_t kInt8Oid = 20;
  std::uint64_t be = 0;
  return encode_array(kInt8Oid, items.size(), [&](std::size_t i) {
    be = htobe64(static_cast<std::uint64_t>(items[i]));
    return std::string_view(reinterpret_cast<const char*>(&be), sizeof be);
  });
}

// A parameter's binary form, as the prepared statements take it.
std::string encode_param(const PgParam& p) {
  if (const auto* a = std::get_if<PgByteaArray>(&p)) return encode_bytea_array(*a->items);
  if (const auto* i = std::get_if<PgInt64Array>(&p)) return encode_int64_array(*i->items);
  if (const auto* s = std::get_if<std::string_view>(&p)) return std::string(*s);
  const std::uint64_t be = htobe64(static_cast<std::uint64_t>(std::get<std::int64_t>(p)));
  return std::string(reinterpret_cast<const char*>(&be), sizeof be);
}

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

PgResult::~PgResult() { PQclear(r_); }
int PgResult::rows() const { return PQntuples(r_); }
bool PgResult::is_null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }

std::string PgResult::bytes(int row, int col) const {
  return std::string(PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col)));
}

std::int64_t PgResult::int64(int row, int col) const {
  if (PQgetlength(r_, row, col) != 8) throw StorageError("unexpected column width");
  std::uint64_t be = 0;
  std::memcpy(&be, PQgetvalue(r_, row, col), 8);
  return static_cast<std::int64_t>(be64toh(be));
}

std::int64_t PgResult::affected() const {
  const char* n = PQcmdTuples(r_);
  return n && *n ? std::stoll(n) : 0;
}

PgConnection::PgConnection(const std::string& url) {
  c_ = PQconnectdb(url.c_str());
  if (!c_ || PQstatus(c_) != CONNECTION_OK) {
    std::string why = c_ ? PQerrorMessage(c_) : "out of memory";
    PQfinish(c_);
    c_ = nullptr;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    throw StorageError("cannot connect to the database: " + why);
  }
  configure();
}

void PgConnection::configure() {
  // Each statement of ours is short; one stuck behind a lock for this long
  // means something is wrong, and the request fails instead of hanging.
  command("SET statement_timeout = '30s'");
  // Every statement is prepared and finds its rows by key, so one plan serves
  // every call. Left to choose, the server plans some statements again for
  // each call's values (the removal of acknowledged messages, measured: its
  // planning cost three times its running).
  command("SET plan_cache_mode = force_generic_plan");
}

PgConnection::~PgConnection() { PQfinish(c_); }

void PgConnection::fail(const char* what, pg_result* r) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  std::string msg = trimmed(std::string(what) + ": " + PQerrorMessage(c_));
  const bool conflict = is_conflict(state);
  std::string code = state ? state : "";
  PQclear(r);
  if (conflict) throw PgConflict(msg, std::move(code));
  throw PgError(msg, std::move(code));
}

void PgConnection::prepare(const char* name, const char* sql, int params) {
  if (prepared_.count(name)) return;
  pg_result* r = PQprepare(c_, name, sql, params, nullptr);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) fail("prepare", r);
  PQclear(r);
  prepared_.insert(name);
}

void PgConnection::Pipeline::add(const char* name, const char* sql,
                                 std::span<const PgParam> params) {
  c_.prepare(name, sql, static_cast<int>(params.size()));
  Statement st{name, {}};
  st.values.reserve(params.size());
  for (const auto& p : params) st.values.push_back(encode_param(p));
  statements_.push_back(std::move(st));
}

std::vector<PgResult> PgConnection::Pipeline::run() {
  pg_conn* c = c_.c_;
  // Whatever goes wrong below, the connection leaves here out of pipeline mode
  // and outside a transaction, or is made anew.
  auto broken = [&](const std::string& why) -> StorageError {
    c_.reset();
    return StorageError("pipeline: " + trimmed(why));
  };
  if (PQenterPipelineMode(c) != 1) throw broken(PQerrorMessage(c));
  for (const Statement& st : statements_) {
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const std::string& v : st.values) {
      values.push_back(v.data());  // never null, even for an empty value
      lengths.push_back(static_cast<int>(v.size()));
    }
    const std::vector<int> formats(st.values.size(), 1);
    if (PQsendQueryPrepared(c, st.name, static_cast<int>(st.values.size()), values.data(),
                            lengths.data(), formats.data(), 1) != 1) {
      throw broken(PQerrorMessage(c));
    }
  }
  if (PQpipelineSync(c) != 1) throw broken(PQerrorMessage(c));

  // Every answer is read, whatever came before it, so the connection is
  // left in step with the server. After a failure the server skips the rest
  // (PGRES_PIPELINE_ABORTED) and rolls the whole transaction back.
  std::vector<PgResult> out;
  out.reserve(statements_.size());
  std::optional<PgError> failure;
  for (std::size_t i = 0; i < statements_.size(); ++i) {
    pg_result* r = PQgetResult(c);
    if (!r) throw broken(PQerrorMessage(c));
    const auto st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      out.emplace_back(r);
    } else {
      if (st != PGRES_PIPELINE_ABORTED && !failure) {
        const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        std::string msg = trimmed(std::string("statement: ") + PQresultErrorMessage(r));
        failure.emplace(msg, code ? code : "");
      }
      PQclear(r);
    }
    // Each statement's answer ends with a null.
    if (pg_result* extra = PQgetResult(c)) {
      PQclear(extra);
      throw broken("more answers than statements");
    }
  }
  pg_result* sync = PQgetResult(c);
  const bool synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
  PQclear(sync);
  if (!synced || PQexitPipelineMode(c) != 1) throw broken(PQerrorMessage(c));
  if (failure) {
    if (is_conflict(failure->state().c_str())) throw PgConflict(failure->what(), failure->state());
    throw *failure;
  }
  return out;
}

void PgConnection::command(const char* sql) {
  pg_result* r = PQexec(c_, sql);
  auto st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail("command", r);
  PQclear(r);
}

PgResult PgConnection::run(const char* name, const char* sql, std::span<const PgParam> params) {
  const int n = static_cast<int>(params.size());
  prepare(name, sql, n);
  std::vector<std::string> encoded;  // kept alive for the call
  encoded.reserve(params.size());
  std::vector<const char*> values;
  std::vector<int> lengths;
  for (const auto& p : params) {
    encoded.push_back(encode_param(p));
    values.push_back(encoded.back().data());  // never null, even for an empty value
    lengths.push_back(static_cast<int>(encoded.back().size()));
  }
  const std::vector<int> formats(static_cast<std::size_t>(n), 1);
  pg_result* r = PQexecPrepared(c_, name, n, values.data(), lengths.data(), formats.data(), 1);
  auto st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail("statement", r);
  return PgResult(r);
}

bool PgConnection::healthy() const {
  return PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) == PQTRANS_IDLE &&
         PQpipelineStatus(c_) == PQ_PIPELINE_OFF;
}

void PgConnection::reset() {
  prepared_.clear();
  PQreset(c_);
  if (PQstatus(c_) == CONNECTION_OK) configure();
}

int PgConnection::socket() const { return PQsocket(c_); }

PgPool::PgPool(std::string url, std::size_t size, std::chrono::milliseconds wait)
    : url_(std::move(url)), wait_(wait), unopened_(size) {}

PgPool::Lease PgPool::acquire() {
  std::unique_lock lock(mu_);
  if (!freed_.wait_for(lock, wait_, [&] { return !idle_.empty() || unopened_ > 0; })) {
    throw StorageError("no database connection free");
  }
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    lock.unlock();
    if (!c->healthy()) {
      // The server restarted or the link broke: one reconnection attempt,
      // then the request fails and the next one tries again.
      log_line(LogLevel::Warn, "database connection lost; reconnecting");
      c->reset();
      if (PQstatus(c->raw()) != CONNECTION_OK) {
        give_back(std::move(c));
        throw StorageError("database unreachable");
      }
    }
    return Lease(*this, std::move(c));
  }
  --unopened_;
  lock.unlock();
  try {
    return Lease(*this, std::make_unique<PgConnection>(url_));
  } catch (...) {
    std::lock_guard again(mu_);
    ++unopened_;
    freed_.notify_one();
    throw;
  }
}

void PgPool::give_back(std::unique_ptr<PgConnection> c) {
  {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(c));
  }
  freed_.notify_one();
}

PgPool::Lease::~Lease() {
  if (c_) pool_->give_back(std::move(c_));
}

}  // namespace qn::relay

namespace qn::relay {

void pg_rollback(PgConnection& c) noexcept {
  // A failed ROLLBACK leaves the connection outside IDLE; the pool resets it.
  PQclear(PQexec(c.raw(), "ROLLBACK"));
}

}  // namespace qn::relay
