// The editor used on a terminal: GNU readline driven through its callback
// interface from a poll() loop, so that text printed by other threads can be
// shown above the prompt while a line is being typed. readline keeps global
// state and is not thread-safe: one instance at a time, and only the thread
// that calls read_line (and the history operations) touches readline.
#pragma once

#include <memory>
#include <string>

#include "platform/editor_base.h"

namespace qn {

class ReadlineEditor : public EditorBase {
 public:
  // Fails (nullptr, `error` set) when another instance exists or the wake-up
  // pipe cannot be made.
  static std::unique_ptr<ReadlineEditor> create(std::string& error);
  ~ReadlineEditor() override;

  // Ctrl-D on an empty line ends input; Ctrl-C abandons the line and reports
  // Interrupted. SIGINT (and SIGWINCH) are caught only while reading; the
  // previous handlers are put back before returning.
  ReadResult read_line(const std::string& prompt) override;
  std::shared_ptr<ExternalPrinter> create_external_printer(std::string& error) override;

  struct Channel;  // what printers share with the reading thread

 protected:
  void on_history_added(const std::string& entry) override;
  void on_history_replaced() override;

 private:
  explicit ReadlineEditor(std::shared_ptr<Channel> channel);
  void show_queued();

  std::shared_ptr<Channel> channel_;
  bool in_read_line_ = false;
};

}  // namespace qn
