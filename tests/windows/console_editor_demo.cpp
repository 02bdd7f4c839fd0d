// A small Windows program around the line editor for the console test under
// wine: it reads lines in a loop like the messenger's prompt does, and prints
// a background line through the external printer for each line of a trigger
// file the test drops into a folder (renamed into place, so it is read whole).
//
//   console_editor_demo <history-file> <trigger-folder>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#include "platform/console.h"
#include "platform/console_setup.h"
#include "platform/line_editor.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: console_editor_demo <history-file> <trigger-folder>\n";
    return 2;
  }
  const std::filesystem::path history_file = argv[1];
  const std::filesystem::path trigger = std::filesystem::path(argv[2]) / "bg";

  qn::prepare_console();
  std::string error;
  auto editor = qn::LineEditor::create(error);
  if (!editor) {
    std::cerr << "cannot create the line editor: " << error << "\n";
    return 1;
  }
  auto printer = editor->create_external_printer(error);
  if (!printer) {
    std::cerr << "cannot create the printer: " << error << "\n";
    return 1;
  }
  // The demo reports through the printer, which writes each text whole to
  // the console: under wine the C library hands a console UTF-8 text byte by
  // byte, and a character split that way is shown as replacement marks.
  const auto say = [&printer](const std::string& text) { printer->print(text); };
  say(editor->load_history(history_file) ? "history loaded\n" : "no history\n");

  // Runs until the process ends, like the messenger's push channel.
  std::thread([printer, trigger] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream in(trigger);
      if (!in) continue;
      std::string line;
      while (std::getline(in, line)) printer->print("[bg] " + line + "\n");
      in.close();
      std::error_code ec;
      std::filesystem::remove(trigger, ec);
    }
  }).detach();

  for (;;) {
    auto r = editor->read_line("demo> ");
    switch (r.status) {
      case qn::LineEditor::ReadStatus::Line:
        // The accepted line is reported the way the messenger prints a
        // command's output: through the console switch, not the printer.
        qn::console_out("LINE [" + r.line + "]\n");
        if (!r.line.empty()) editor->add_history(r.line);
        break;
      case qn::LineEditor::ReadStatus::Interrupted:
        // As the messenger does: the abandoned line stays in the history.
        say("INTERRUPTED [" + r.line + "]\n");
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
