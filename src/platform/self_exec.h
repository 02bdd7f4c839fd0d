// The running program as a file: where it lives, how it was started, and how
// it hands over to another program (the self-update's restart).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qn {

// Called once from main(): the arguments the program was started with, so a
// restart can pass the same ones on.
void remember_arguments(int argc, char** argv);

// The arguments remember_arguments saw (empty before it was called).
const std::vector<std::string>& remembered_arguments();

// The full path of the running executable. On failure, empty, with `error`
// set to the system's text.
std::filesystem::path running_executable(std::string& error);

// Replaces this process with `exe`, passing the remembered arguments (the
// program's own name first) and the current environment. Returns only on
// failure, with the system's text.
std::string replace_process(const std::filesystem::path& exe);

#ifdef _WIN32
// Starts `program` with `args` without waiting for it. False when it could
// not be started.
bool start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);
#endif

}  // namespace qn
