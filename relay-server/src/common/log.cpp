#include "common/log.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace qn::relay {
namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};

// Request lines come from the io threads, one per request: writing and flushing
// standard error there cost a system call in every answer. Lines are appended
// to a buffer instead, and a thread of their own writes them out as they come.
// Errors are written at once (with everything before them), and an exit through
// exit() or a return from main writes whatever is left: no line is lost then.
class LogWriter {
 public:
  static LogWriter& get() {
    // Never destroyed: lines logged by other objects' destructors at exit are
    // written directly once the writer has stopped.
    static LogWriter* writer = [] {
      auto* w = new LogWriter;
      std::atexit([] { get().stop(); });
      return w;
    }();
    return *writer;
  }

  void add(std::string&& line, bool at_once) {
    std::unique_lock lock(mu_);
    if (stopped_ || at_once) {
      lock.unlock();
      std::lock_guard out(out_mu_);
      lock.lock();
      pending_ += line;
      std::string text = std::move(pending_);
      pending_.clear();
      lock.unlock();
      write_out(text);
      return;
    }
    const bool was_empty = pending_.empty();
    pending_ += line;
    lock.unlock();
    if (was_empty) wake_.notify_one();
  }

 private:
  LogWriter() : thread_([this] { run(); }) {}

  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void run() {
    std::string text;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !pending_.empty() || stopped_; });
        if (pending_.empty()) return;
      }
      // Taken again under out_mu_: an error written at once meanwhile may have
      // taken the lines already, and must not overtake lines this thread holds.
      std::lock_guard out(out_mu_);
      {
        std::lock_guard lock(mu_);
        text.swap(pending_);
      }
      write_out(text);
      text.clear();
    }
  }

  static void write_out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }

  std::mutex out_mu_;  // held while a batch is taken and written: keeps lines in order
  std::mutex mu_;
  std::condition_variable wake_;
  std::string pending_;
  bool stopped_ = false;
  std::thread thread_;
};

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
  }
  return "?";
}

std::string utc_stamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t secs = system_clock::to_time_t(now);
  auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  return buf;
}

}  // namespace

std::optional<LogLevel> parse_log_level(std::string_view text) {
  if (text == "error") return LogLevel::Error;
  if (text == "warn") return LogLevel::Warn;
  if (text == "info") return LogLevel::Info;
  if (text == "debug") return LogLevel::Debug;
  return std::nullopt;
}

void set_log_level(LogLevel level) { g_level.store(static_cast<int>(level)); }

bool log_enabled(LogLevel level) { return static_cast<int>(level) <= g_level.load(); }

void log_line(LogLevel level, std::string_view text) {
  if (!log_enabled(level)) return;
  std::string line = utc_stamp();
  line += ' ';
  line += level_name(level);
  line += ' ';
  line += text;
  line += '\n';
  LogWriter::get().add(std::move(line), level == LogLevel::Error);
}

void log_request(std::string_view method, std::string_view path, unsigned status,
                 std::chrono::steady_clock::duration took) {
  if (!log_enabled(LogLevel::Info)) return;
  double ms = std::chrono::duration<double, std::milli>(took).count();
  char tail[48];
  std::snprintf(tail, sizeof tail, " %u %.2fms", status, ms);
  std::string text;
  text.reserve(method.size() + path.size() + sizeof tail + 1);
  text += method;
  text += ' ';
  // The path comes from the network: keep the log one line per request and
  // free of terminal control bytes, and bound its length.
  for (char c : path.substr(0, 512)) {
    auto u = static_cast<unsigned char>(c);
    text += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  text += tail;
  log_line(LogLevel::Info, text);
}

}  // namespace qn::relay
