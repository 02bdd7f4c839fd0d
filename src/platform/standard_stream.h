// The one place the client's text meets the process's standard output and
// error. On Linux that is bytes to a file; a Windows console takes UTF-16
// characters, and handing it UTF-8 bytes through the C library shows each
// non-ASCII character as replacement marks.
#pragma once

#include <string_view>

namespace qn {

enum class StandardStream { Out, Err };

// Writes all of `text` (UTF-8) and flushes it; whatever the C library had
// buffered for the stream goes first, so the order of writing is kept. False
// when not all of it could be written (the reader has gone, the disk is full).
bool write_standard_stream(StandardStream which, std::string_view text);

}  // namespace qn
