#include "platform/plain_editor.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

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
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

PlainEditor::PlainEditor(std::FILE* in, std::FILE* out)
    : in_(in), out_(std::make_shared<Output>()) {
  out_->stream = out;
}

LineEditor::ReadResult PlainEditor::read_line(const std::string& prompt) {
  out_->write(prompt);

  ReadResult result;
  char* buf = nullptr;
  std::size_t cap = 0;
  ssize_t n;
  for (;;) {
    errno = 0;
    n = ::getline(&buf, &cap, in_);
    if (n >= 0 || !std::ferror(in_) || errno != EINTR) break;
    std::clearerr(in_);
  }
  if (n < 0) {
    if (std::ferror(in_)) {
      result.status = ReadStatus::Error;
      result.error = std::strerror(errno ? errno : EIO);
      std::clearerr(in_);
    } else {
      result.status = ReadStatus::EndOfInput;
    }
  } else {
    result.status = ReadStatus::Line;
    result.line.assign(buf, static_cast<std::size_t>(n));
    if (!result.line.empty() && result.line.back() == '\n') result.line.pop_back();
  }
  std::free(buf);
  return result;
}

std::shared_ptr<ExternalPrinter> PlainEditor::create_external_printer(std::string& /*error*/) {
  return std::make_shared<PlainPrinter>(out_);
}

}  // namespace qn
