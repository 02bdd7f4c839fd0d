// The batch script that replaces the executable on Windows once the program
// has ended (a running program's file cannot be replaced there).
#pragma once

#include <string>

namespace qn {

// The five paths the script works on, each in its plain Windows form.
struct SwapScriptPaths {
  std::string log;         // the log the script appends to
  std::string exe;         // the running executable, replaced in place
  std::string extract;     // the folder holding the new executable
  std::string app_dir;     // the folder of the running executable
  std::string update_dir;  // removed after a successful swap
};

// The script's text: UTF-8, every line ending in one line feed.
std::string swap_script_text(const SwapScriptPaths& paths);

// False for a path the script cannot carry safely: the command interpreter
// reads '%' and, with delayed expansion, '!' inside it as variable
// references, '"' would end its quoting, and a control character would split
// or garble the line.
bool batch_safe_path(const std::string& path);

}  // namespace qn
