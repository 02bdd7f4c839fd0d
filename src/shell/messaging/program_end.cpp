#include "shell/messaging/program_end.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "relay_client/push_channel.h"
#include "shell/app/app_store.h"
#include "shell/app/console_lines.h"

namespace qn {

void stop_push_channel(const AppHandle& app) {
  // First, without the lock: the task may hold it across a relay request.
  interrupt_push_channels();
  std::shared_ptr<PushChannel> task;
  {
    std::lock_guard lock(app->mu);
    task = std::move(app->state.push_task);
    app->state.push_task.reset();
  }
  if (task) task->stop();
}

void end_process(const AppHandle& app, int status) {
  stop_push_channel(app);
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void quit_program(const AppHandle& app) {
  shutdown_flag = true;
  // Before saving: the channel may hold the lock the save needs, and whatever
  // it finishes before it ends is then saved too.
  stop_push_channel(app);
  (void)save_all(*app);  // a failure is reported by the save itself
  print_out("Goodbye!\n");
  end_process(app, 0);
}

}  // namespace qn
