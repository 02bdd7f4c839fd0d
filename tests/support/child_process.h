// Helpers for tests that start real programs (nginx, the relay): a child
// process that is stopped when the test ends, free ports.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qn::test {

// Output (stdout and stderr) goes to `log_path`.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& log_path);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running();
  void stop();  // SIGTERM, then SIGKILL if it does not end

 private:
  pid_t pid_ = -1;
};

int free_port();

// Waits until something accepts connections on 127.0.0.1:`port`; gives up
// early when `child` has ended.
bool wait_for_port(int port, ChildProcess& child,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs a shell command; returns its exit status.
int run_command(const std::string& command);

std::string read_file(const std::string& path);

}  // namespace qn::test
