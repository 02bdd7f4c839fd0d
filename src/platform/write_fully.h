// Writing a whole buffer to a file descriptor, however the system splits the
// write: several places write files by descriptor (the history file, the
// unpacked update, the copy of the executable) and must not each get the
// short-write and EINTR rules right on their own.
#pragma once

#include <string_view>

namespace qn {

// True when every byte was written. On false, errno says why (EIO when the
// system accepted nothing without naming an error).
bool write_fully(int fd, std::string_view data);

}  // namespace qn
