// A line editor that answers read_line from a script and records the prompts.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/line_editor.h"

namespace qn::testing {

class FakeEditor : public LineEditor {
 public:
  static ReadResult line(std::string text) { return {ReadStatus::Line, std::move(text), {}}; }
  static ReadResult status(ReadStatus s) { return {s, {}, s == ReadStatus::Error ? "broken" : ""}; }

  std::deque<ReadResult> answers;
  std::vector<std::string> prompts;
  std::vector<std::string> history;
  bool history_cleared = false;

  ReadResult read_line(const std::string& prompt) override {
    prompts.push_back(prompt);
    if (answers.empty()) {
      ADD_FAILURE() << "unexpected read_line(" << prompt << ")";
      return status(ReadStatus::EndOfInput);
    }
    ReadResult r = answers.front();
    answers.pop_front();
    return r;
  }
  void add_history(const std::string& entry) override { history.push_back(entry); }
  void clear_history() override {
    history.clear();
    history_cleared = true;
  }
  bool load_history(const std::filesystem::path&) override { return true; }
  bool save_history(const std::filesystem::path&) override { return true; }
  std::shared_ptr<ExternalPrinter> create_external_printer(std::string& error) override {
    error = "not a terminal";
    return nullptr;
  }
  void set_completer(Completer c) override { completer = std::move(c); }
  Completer completer;
};

}  // namespace qn::testing
