#include "update/swap_script.h"

namespace qn {
namespace {

// The script runs on Windows only, so it names the Windows files whatever
// system produced it.
constexpr const char* kExeName = "quillnest-cli.exe";
constexpr const char* kOldName = "quillnest-cli.old.exe";

std::string log_line(const std::string& text) {
  return "echo [%date% %time%] " + text + " >> \"!LOG!\"\n";
}

// The lines that put the old executable back and end with the window open,
// so the user can read the log.
std::string fail_and_keep_window(bool restore) {
  std::string lines;
  if (restore) lines += "    move /Y \"!APPDIR!\\!OLDNAME!\" \"!EXE!\" >> \"!LOG!\" 2>&1\n";
  return lines + "    pause\n    exit /b 1\n)\n";
}

}  // namespace

std::string swap_script_text(const SwapScriptPaths& p) {
  std::string s;
  s += "@echo off\n";
  s += "setlocal enabledelayedexpansion\n";
  s += "\n";
  // Replacing a file under Program Files needs elevated rights: without them
  // the script starts an elevated copy of itself and this one ends.
  s += "net session >nul 2>&1\n";
  s += "if %errorlevel% neq 0 (\n";
  s += "    powershell -Command \"Start-Process -FilePath '%~f0' -Verb RunAs\"\n";
  s += "    exit /b\n";
  s += ")\n";
  s += "\n";
  s += "set \"LOG=" + p.log + "\"\n";
  s += "set \"EXE=" + p.exe + "\"\n";
  s += "set \"EXTRACT=" + p.extract + "\"\n";
  s += "set \"APPDIR=" + p.app_dir + "\"\n";
  s += "set \"UPDDIR=" + p.update_dir + "\"\n";
  s += std::string("set \"EXENAME=") + kExeName + "\"\n";
  s += std::string("set \"OLDNAME=") + kOldName + "\"\n";
  s += "\n";
  s += log_line("Update started");
  // Time for the program to end, so its file is no longer in use.
  s += "timeout /t 3 /nobreak >nul\n";
  s += "\n";
  s += "if not exist \"!EXTRACT!\\!EXENAME!\" (\n";
  s += "    " + log_line("FATAL: new exe not found in extract");
  s += fail_and_keep_window(false);
  s += "\n";
  s += "del /F /Q \"!APPDIR!\\!OLDNAME!\" >> \"!LOG!\" 2>&1\n";
  s += "move /Y \"!EXE!\" \"!APPDIR!\\!OLDNAME!\" >> \"!LOG!\" 2>&1\n";
  s += "if errorlevel 1 (\n";
  s += "    " + log_line("FATAL: could not move running exe aside");
  s += fail_and_keep_window(false);
  s += "\n";
  s += "copy /Y \"!EXTRACT!\\!EXENAME!\" \"!EXE!\" >> \"!LOG!\" 2>&1\n";
  s += "if errorlevel 1 (\n";
  s += "    " + log_line("copy FAILED, restoring old exe");
  s += fail_and_keep_window(true);
  s += "\n";
  s += "if not exist \"!EXE!\" (\n";
  s += "    " + log_line("FATAL: exe missing after copy, restoring");
  s += fail_and_keep_window(true);
  s += "\n";
  s += "del /F /Q \"!APPDIR!\\!OLDNAME!\" >> \"!LOG!\" 2>&1\n";
  s += "rmdir /S /Q \"!UPDDIR!\" 2>> \"!LOG!\"\n";
  s += "\n";
  s += log_line("Launching updated CLI...");
  s += "start \"\" \"!EXE!\"\n";
  s += log_line("Done");
  s += "endlocal\n";
  s += "exit\n";
  return s;
}

bool batch_safe_path(const std::string& path) {
  if (path.empty()) return false;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '%' || c == '!' || c == '"' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

}  // namespace qn
