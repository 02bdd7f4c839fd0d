// What one run of the load gives, for the relay and for the broker alike, and
// the helpers both measure it with.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct LoadFigures {
  int delivered = 0;   // delivered and acknowledged
  double seconds = 0;  // from the first post until the last acknowledgement
  double p50_ms = 0;   // post-to-push latency
  double p99_ms = 0;
  double cpu_seconds = 0;  // the server process's, over the same span

  double rate() const { return seconds > 0 ? delivered / seconds : 0; }
  double cpu_us_per_message() const { return delivered > 0 ? cpu_seconds * 1e6 / delivered : 0; }
};

// The `p` quantile (0..1) of nanosecond samples, in milliseconds; reorders `v`.
double percentile_ms(std::vector<std::int64_t>& v, double p);

// The fields of /proc/PID/stat from the third (the state) on; empty when the
// process is gone.
std::vector<std::string> proc_stat_fields(pid_t pid);
// User plus system CPU time used so far by process `pid` (from /proc); -1 when unreadable.
double process_cpu_seconds(pid_t pid);

std::int64_t steady_now_ns();

// A port nothing listens on now, on 127.0.0.1.
unsigned short free_loopback_port();
