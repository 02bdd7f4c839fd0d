/*
 * Picks the editor by standard input alone, so piped input gets the plain one even when output is
 * a terminal.
 */
#include "platform/line_editor.h"

#include <unistd.h>

#include <cstdio>

#include "platform/plain_editor.h"
#include "platform/readline_editor.h"

namespace qn {

std::unique_ptr<LineEditor> LineEditor::create(std::string& error) {
  error.clear();
  if (::isatty(STDIN_FILENO)) return ReadlineEditor::create(error);
  return std::make_unique<PlainEditor>(stdin, stdout);
}

}  // namespace qn
