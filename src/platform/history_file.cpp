#include "platform/history_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_lock.h"
#include "platform/write_fully.h"

namespace qn {
namespace {

constexpr const char* kHeader = "#V2";

std::string escape_entry(const std::string& entry) {
  std::string out;
  out.reserve(entry.size());
  for (char c : entry) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape_entry(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      char next = line[i + 1];
      if (next == '\\') {
        out += '\\';
        ++i;
        continue;
      }
      if (next == 'n') {
        out += '\n';
        ++i;
        continue;
      }
    }
    // Any other backslash was not written by us; keep it as it stands.
    out += c;
  }
  return out;
}

// Lines separated by line feeds; a final line without one still counts, and
// the empty piece after a final line feed is not a line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string encode_history(const std::vector<std::string>& entries) {
  std::string out = kHeader;
  out += '\n';
  for (const auto& e : entries) {
    out += escape_entry(e);
    out += '\n';
  }
  return out;
}

std::vector<std::string> decode_history(const std::string& text) {
  std::vector<std::string> lines = split_lines(text);
  if (lines.empty() || lines.front() != kHeader) return lines;
  std::vector<std::string> entries;
  entries.reserve(lines.size() - 1);
  for (std::size_t i = 1; i < lines.size(); ++i) entries.push_back(unescape_entry(lines[i]));
  return entries;
}

bool read_history_file(const std::filesystem::path& file, std::vector<std::string>& entries) {
  LockedFile f(file, O_RDONLY);
  if (!f.ok()) return false;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  entries = decode_history(text);
  return true;
}

bool write_history_file(const std::filesystem::path& file,
                        const std::vector<std::string>& entries) {
  // Truncate only once the lock is held, so a reader holding it never sees a
  // half-written file.
  LockedFile f(file, O_WRONLY | O_CREAT, 0600);
  if (!f.ok()) return false;
  if (::ftruncate(f.fd(), 0) != 0) return false;
  return write_fully(f.fd(), encode_history(entries));
}

}  // namespace qn
