// Operator log on standard error. Request lines carry method, path (never the
// query, which holds challenges and signatures), status and duration; nothing
// here ever receives a key, a signature or a message body.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace qn::relay {

enum class LogLevel { Error = 0, Warn = 1, Info = 2, Debug = 3 };

std::optional<LogLevel> parse_log_level(std::string_view text);
void set_log_level(LogLevel level);
bool log_enabled(LogLevel level);

void log_line(LogLevel level, std::string_view text);

// One line per answered request, at Info.
void log_request(std::string_view method, std::string_view path, unsigned status,
                 std::chrono::steady_clock::duration took);

}  // namespace qn::relay
