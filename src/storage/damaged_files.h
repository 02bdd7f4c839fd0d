// Data files that exist but cannot be read or parsed. Such a file may still
// hold what the user wants back (the history, old secret keys), so it is moved
// aside as "{name}.broken-{unix-ms}" before anything writes a new one.
#pragma once

#include <cstddef>
#include <filesystem>

namespace qn {

// Renames `file` to "{file}.broken-{unix-ms}" (a later millisecond when that
// name is taken). A failure is reported on standard error; returns whether the
// file was moved.
bool keep_damaged_file(const std::filesystem::path& file);

// Deletes the copies keep_damaged_file made of the data files in `dir`
// ("state.json", "chats.json", "messages.json", "ratchets.json",
// "secure.json", "seen.json"); other files stay. Returns how many went.
std::size_t remove_damaged_copies(const std::filesystem::path& dir);

}  // namespace qn
