#include "storage/chat_store.h"

#include <filesystem>
#include <mutex>
#include <optional>

#include "storage/atomic_file.h"
#include "storage/chat_documents.h"
#include "storage/damaged_files.h"
#include "storage/data_dir.h"
#include "storage/identity_store.h"
#include "storage/json_text.h"
#include "storage/messages_reader.h"
#include "storage/messages_writer.h"
#include "storage/ratchet_documents.h"

namespace qn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// One serialisation cache for the process, bound to the application it was
// filled from. Taken only while that application's lock is held, so saves of
// one application are already serialised; the mutex covers tests and tools
// that run several applications side by side.
struct MessagesCache {
  std::mutex mu;
  const SharedApp* owner = nullptr;
  MessagesWriter writer;
};

// Never destroyed: a background thread may still save while the process
// runs its static destructors on the way out.
MessagesCache& messages_cache() {
  static MessagesCache* const cache = new MessagesCache;
  return *cache;
}

// Reads and parses outside the lock; only applying the document needs it.
template <class Apply>
void load_one(SharedApp& app, const char* name, Apply apply) {
  const fs::path path = data_dir() / name;
  const std::optional<json> doc = parse_json_file(path);
  if (!doc) {
    if (file_exists(path)) keep_damaged_file(path);
    return;
  }
  std::lock_guard lock(app.mu);
  apply(*doc, app.state);
}

SaveResult write_store(const fs::path& dir, const char* name, std::string_view text) {
  return save_result(name, write_file_atomic(dir / name, text));
}

// Every file in order, stopping at the first that cannot be written.
SaveResult write_all(SharedApp& app) {
  if (SaveResult identity = write_identity(app); !identity) return identity;
  std::lock_guard lock(app.mu);
  const AppState& s = app.state;
  const fs::path dir = data_dir();

  if (SaveResult r = write_store(dir, "chats.json", dump_json(chats_to_json(s.chats))); !r) {
    return r;
  }
  {
    MessagesCache& cache = messages_cache();
    std::lock_guard cache_lock(cache.mu);
    if (cache.owner != &app) {
      cache.writer.forget();
      cache.owner = &app;
    }
    const std::vector<std::string_view> pieces = cache.writer.update(s.messages);
    SaveResult r = save_result("messages.json", write_file_atomic(dir / "messages.json", pieces));
    if (!r) return r;
  }
  const std::string ratchets = dump_json(ratchets_to_json(s.sessions.states(), s.sessions.counters()));
  if (SaveResult r = write_store(dir, "seen.json", dump_json(seen_to_json(s.seen_ids))); !r) {
    return r;
  }
  return write_store(dir, "ratchets.json", ratchets);
}

}  // namespace

SaveResult save_all(SharedApp& app) {
  // One report for the whole save: a small state.json that still fits on a
  // full disk must not end the streak of the larger files that do not.
  return report_save(write_all(app));
}

void load_stores(SharedApp& app) {
  load_one(app, "chats.json", [](const json& doc, AppState& s) { merge_chats(doc, s.chats); });
  const fs::path messages_path = data_dir() / "messages.json";
  const std::optional<std::string> text = read_file(messages_path);
  if (std::optional<MessageLists> lists = text ? parse_message_lists(*text) : std::nullopt) {
    std::lock_guard lock(app.mu);
    for (auto& [key, list] : *lists) app.state.messages[key] = std::move(list);
    // The lists were replaced; nothing cached for them can be trusted.
    MessagesCache& cache = messages_cache();
    std::lock_guard cache_lock(cache.mu);
    if (cache.owner == &app) cache.writer.forget();
  } else if (file_exists(messages_path)) {
    keep_damaged_file(messages_path);
  }
  load_one(app, "ratchets.json", [](const json& doc, AppState& s) {
    std::map<std::string, std::string> states;
    std::set<std::string> ready;
    std::map<std::string, std::uint64_t> counters;
    merge_ratchets(doc, states, ready, counters);
    s.sessions.merge_saved(states, ready, counters);
  });
  load_one(app, "seen.json", [](const json& doc, AppState& s) { merge_seen(doc, s.seen_ids); });
}

}  // namespace qn
