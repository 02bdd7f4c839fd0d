// A small program around the line editor for the end-to-end tests: it reads
// lines in a loop like the messenger's prompt does, and prints a background
// line through the external printer for every line written to a trigger
// FIFO, so a test decides exactly when a background print happens.
//
//   editor_demo <history-file> <trigger-fifo>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "platform/line_editor.h"

namespace {

void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

struct sigaction sigint_at_start {};

// Whether SIGINT has its disposition from before the first read_line again.
const char* sigint_state() {
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  return now.sa_handler == sigint_at_start.sa_handler ? "restored" : "changed";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: editor_demo <history-file> <trigger-fifo>\n";
    return 2;
  }
  const std::string history_file = argv[1];
  const std::string fifo = argv[2];

  ::sigaction(SIGINT, nullptr, &sigint_at_start);
  std::string error;
  auto editor = qn::LineEditor::create(error);
  if (!editor) {
    std::cerr << "cannot create the line editor: " << error << "\n";
    return 1;
  }
  say(editor->load_history(history_file) ? "history loaded\n" : "no history\n");
  auto printer = editor->create_external_printer(error);
  if (!printer) {
    std::cerr << "cannot create the printer: " << error << "\n";
    return 1;
  }

  std::thread([printer, fifo] {
    for (;;) {
      std::ifstream trigger(fifo);
      for (std::string line; std::getline(trigger, line);) printer->print("[bg] " + line + "\n");
    }
  }).detach();

  for (;;) {
    auto r = editor->read_line("demo> ");
    switch (r.status) {
      case qn::LineEditor::ReadStatus::Line:
        say("LINE [" + r.line + "] sigint=" + sigint_state() + "\n");
        if (!r.line.empty()) editor->add_history(r.line);
        break;
      case qn::LineEditor::ReadStatus::Interrupted:
        // As the messenger does: the abandoned line stays in the history.
        say("INTERRUPTED [" + r.line + "] sigint=" + sigint_state() + "\n");
        if (!r.line.empty()) editor->add_history(r.line);
        break;
      case qn::LineEditor::ReadStatus::EndOfInput:
        say("END OF INPUT\n");
        say(editor->save_history(history_file) ? "history saved\n" : "history not saved\n");
        return 0;
      case qn::LineEditor::ReadStatus::Error:
        say("ERROR " + r.error + "\n");
        return 1;
    }
  }
}
