// The editor used when standard input is not a terminal (pipes, scripts):
// lines are read as they come, and the prompt is still written and flushed
// before each read so that whoever drives the program can wait for it.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/editor_base.h"

namespace qn {

class PlainEditor : public EditorBase {
 public:
  // Reads from `in`, writes prompts and printer output to `out`. Neither
  // stream is closed by the editor.
  PlainEditor(std::FILE* in, std::FILE* out);

  ReadResult read_line(const std::string& prompt) override;
  std::shared_ptr<ExternalPrinter> create_external_printer(std::string& error) override;

  // Writes whole texts to one stream; a text is never split by another.
  struct Output {
    std::mutex mu;
    std::FILE* stream;
    void write(const std::string& text);
  };

 private:
  std::FILE* in_;
  std::shared_ptr<Output> out_;
};

}  // namespace qn
