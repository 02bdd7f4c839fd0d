#include "platform/plain_editor.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/standard_stream.h"

namespace qn {
namespace {

class PlainPrinter : public ExternalPrinter {
 public:
  explicit PlainPrinter(std::shared_ptr<PlainEditor::Output> out) : out_(std::move(out)) {}
  void print(const std::string& text) override { out_->write(text); }

 private:
  std::shared_ptr<PlainEditor::Output> out_;
};

}  // namespace

void PlainEditor::Output::write(const std::string& text) {
  std::lock_guard lock(mu);
  // The standard streams go through their one writer (a Windows console
  // takes characters, not bytes, even when input comes from a pipe).
  if (stream == stdout || stream == stderr) {
    write_standard_stream(stream == stdout ? StandardStream::Out : StandardStream::Err, text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

PlainEditor::PlainEditor(std::FILE* in, std::FILE* out)
    : in_(in), out_(std::make_shared<Output>()) {
  out_->stream = out;
}

LineEditor::ReadResult PlainEditor::read_line(const std::string& prompt) {
  out_->write(prompt);

  // Byte by byte rather than getline(), which not every C library has; a
  // line keeps any NUL bytes it carries.
  ReadResult result;
  std::string line;
  bool failed = false;
  for (;;) {
    errno = 0;
    const int c = std::getc(in_);
    if (c == EOF) {
      if (std::ferror(in_) && errno == EINTR) {
        std::clearerr(in_);
        continue;
      }
      failed = std::ferror(in_) != 0;
      break;
    }
    if (c == '\n') {
      result.status = ReadStatus::Line;
      result.line = std::move(line);
      return result;
    }
    line.push_back(static_cast<char>(c));
  }
  if (failed) {
    result.status = ReadStatus::Error;
    result.error = std::strerror(errno ? errno : EIO);
    std::clearerr(in_);
  } else if (line.empty()) {
    result.status = ReadStatus::EndOfInput;
  } else {
    // The last line of the input, without a line feed.
    result.status = ReadStatus::Line;
    result.line = std::move(line);
  }
  return result;
}

std::shared_ptr<ExternalPrinter> PlainEditor::create_external_printer(std::string& /*error*/) {
  return std::make_shared<PlainPrinter>(out_);
}

}  // namespace qn
