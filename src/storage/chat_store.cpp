#include "storage/chat_store.h"

#include <filesystem>
#include <mutex>
#include <optional>

#include "storage/atomic_file.h"
#include "storage/chat_documents.h"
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
  const std::optional<json> doc = parse_json_file(data_dir() / name);
  if (!doc) return;
  std::lock_guard lock(app.mu);
  apply(*doc, app.state);
}

}  // namespace

void save_all(SharedApp& app) {
  save_identity(app);

  std::lock_guard lock(app.mu);
  const AppState& s = app.state;
  const fs::path dir = data_dir();

  write_file_atomic(dir / "chats.json", dump_json(chats_to_json(s.chats)));

  {
    MessagesCache& cache = messages_cache();
    std::lock_guard cache_lock(cache.mu);
    if (cache.owner != &app) {
      cache.writer.forget();
      cache.owner = &app;
    }
    const std::vector<std::string_view> pieces = cache.writer.update(s.messages);
    write_file_atomic(dir / "messages.json", pieces);
  }

  const std::string ratchets = dump_json(ratchets_to_json(s.ratchet_states, s.message_numbers));
  write_file_atomic(dir / "seen.json", dump_json(seen_to_json(s.seen_ids)));
  write_file_atomic(dir / "ratchets.json", ratchets);
}

void load_stores(SharedApp& app) {
  load_one(app, "chats.json", [](const json& doc, AppState& s) { merge_chats(doc, s.chats); });
  if (const std::optional<std::string> text = read_file(data_dir() / "messages.json")) {
    if (std::optional<MessageLists> lists = parse_message_lists(*text)) {
      std::lock_guard lock(app.mu);
      for (auto& [key, list] : *lists) app.state.messages[key] = std::move(list);
      // The lists were replaced; nothing cached for them can be trusted.
      MessagesCache& cache = messages_cache();
      std::lock_guard cache_lock(cache.mu);
      if (cache.owner == &app) cache.writer.forget();
    }
  }
  load_one(app, "ratchets.json", [](const json& doc, AppState& s) {
    merge_ratchets(doc, s.ratchet_states, s.ratchet_ready, s.message_numbers);
  });
  load_one(app, "seen.json", [](const json& doc, AppState& s) { merge_seen(doc, s.seen_ids); });
}

}  // namespace qn
