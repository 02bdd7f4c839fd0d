#include "platform/line_editor.h"

#include <unistd.h>

#include <cstdio>

#include "platform/plain_editor.h"

namespace qn {

std::unique_ptr<LineEditor> LineEditor::create(std::string& error) {
  error.clear();
  return std::make_unique<PlainEditor>(stdin, stdout);
}

}  // namespace qn
