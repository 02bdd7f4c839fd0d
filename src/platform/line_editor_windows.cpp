#include "platform/line_editor.h"

#include <cstdio>

#include "platform/plain_editor.h"

namespace qn {

std::unique_ptr<LineEditor> LineEditor::create(std::string& error) {
  // Console input is read line by line as the console itself edits it, in
  // UTF-8 (prepare_console); a line printed meanwhile lands where the cursor
  // stands.
  error.clear();
  return std::make_unique<PlainEditor>(stdin, stdout);
}

}  // namespace qn
