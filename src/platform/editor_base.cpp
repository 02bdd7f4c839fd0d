/*
 * Keeps the line history for editors and calls a hook after each change, so a derived editor can
 * follow it.
 */
#include "platform/editor_base.h"

#include <vector>

#include "platform/console.h"
#include "platform/history_file.h"

namespace qn {

void ExternalPrinter::bell() { console_out("\a"); }

void EditorBase::add_history(const std::string& entry) {
  if (history_.add(entry)) on_history_added(entry);
}

void EditorBase::clear_history() {
  history_.clear();
  on_history_replaced();
}

bool EditorBase::load_history(const std::filesystem::path& file) {
  std::vector<std::string> entries;
  // Reading into a separate list leaves the current history untouched when the read fails.
  if (!read_history_file(file, entries)) return false;
  history_.replace(entries);
  on_history_replaced();
  return true;
}

bool EditorBase::save_history(const std::filesystem::path& file) {
  // With nothing added, the file is left alone and the call still succeeds.
  if (!history_.added_since_load()) return true;
  const auto& entries = history_.entries();
  return write_history_file(file, std::vector<std::string>(entries.begin(), entries.end()));
}

}  // namespace qn
