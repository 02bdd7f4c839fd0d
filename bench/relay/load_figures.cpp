/*
 * Holds small measuring helpers that share no state: a percentile, CPU time from /proc, a
 * monotonic clock and a free port. process_cpu_seconds builds on proc_stat_fields, whose indexes
 * are three below the field numbers.
 */
#include "load_figures.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

double percentile_ms(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  // Rounds down to an existing sample: 200 samples at 0.99 give 197.01, so index 197.
  auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1e6;
}

std::vector<std::string> proc_stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  // The command name (field 2) may hold spaces; the fields after it start
  // behind its closing parenthesis.
  const auto close = line.rfind(')');
  // Searching from the right copes with a ')' in the name itself. The length test keeps substr
  // from throwing on a cut-off line.
  if (close == std::string::npos || close + 2 > line.size()) return {};
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

double process_cpu_seconds(pid_t pid) {
  // utime and stime are fields 14 and 15; the list starts at field 3.
  const auto fields = proc_stat_fields(pid);
  if (fields.size() < 13) return -1;
  const long long utime = std::stoll(fields[11]);
  const long long stime = std::stoll(fields[12]);
  // The kernel counts in clock ticks: 250 + 50 ticks at 100 per second make 3.0 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

unsigned short free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  unsigned short port = 0;
  // Port 0 in the address asks the kernel to pick one, and getsockname tells which; if either call
  // fails, the result is 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}
