/*
 * Reads one line and reduces it to agreement or refusal; the text stays empty unless a line was
 * read, so other outcomes refuse.
 */
#include "shell/commands/confirm.h"

#include "shell/app/console_lines.h"
#include "shell/app/text_util.h"
#include "text/white_space.h"

namespace qn {

bool confirm(LineEditor& editor, const std::string& prompt) {
  LineEditor::ReadResult answer = editor.read_line(prompt);
  std::string text;
  if (answer.status == LineEditor::ReadStatus::Line) text = trim_whitespace(answer.line);
  if (text == "yes") return true;
  print_out("Cancelled.\n");
  return false;
}

}  // namespace qn
