/*
 * Writes log lines to stderr as UTC time, level and text. log_request formats a request and hands
 * it to log_line, which builds the whole line before taking g_mu, so the lock covers only the
 * write and lines from different threads do not mix. The threshold is atomic, so it can change
 * while other threads log.
 */
#include "log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace qn::relay {
namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};
std::mutex g_mu;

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
  // The remainder is the part below one second: 1,700,000,000,123 ms gives 123.
  auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  // Fills the caller's own struct, where gmtime would share one between threads.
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
  // The match is exact and in lowercase, so "INFO" ends here too.
  return std::nullopt;
}

void set_log_level(LogLevel level) { g_level.store(static_cast<int>(level)); }

// Lower values pass, so the order of the enum's values decides what is printed.
bool log_enabled(LogLevel level) { return static_cast<int>(level) <= g_level.load(); }

void log_line(LogLevel level, std::string_view text) {
  if (!log_enabled(level)) return;
  std::string line = utc_stamp();
  line += ' ';
  line += level_name(level);
  line += ' ';
  line += text;
  line += '\n';
  std::lock_guard lock(g_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void log_request(std::string_view method, std::string_view path, unsigned status,
                 std::chrono::steady_clock::duration took) {
  // Checked early to spare the formatting when log_line would drop the line anyway.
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
    // Where char is signed, bytes from 0x80 up are negative and would pass as below 0x20, turning
    // UTF-8 text into question marks.
    auto u = static_cast<unsigned char>(c);
    text += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  text += tail;
  log_line(LogLevel::Info, text);
}

}  // namespace qn::relay
