#include "platform/line_editor.h"

#include <cstdio>

#include "platform/plain_editor.h"

namespace qn {

std::unique_ptr<LineEditor> LineEditor::create(std::string& error) {
  // Console input is read line by line as the console itself edits it; the
  // standard streams are already binary and the console speaks UTF-8
  // (prepare_console).
  error.clear();
  return std::make_unique<PlainEditor>(stdin, stdout);
}

}  // namespace qn
