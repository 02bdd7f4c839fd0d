#include "platform/standard_stream.h"

#include <cstdio>

namespace qn {

bool write_standard_stream(StandardStream which, std::string_view text) {
  std::FILE* stream = which == StandardStream::Out ? stdout : stderr;
  // One write per call keeps texts from different threads whole; the flush
  // keeps their order when the stream is a pipe.
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
}

}  // namespace qn
