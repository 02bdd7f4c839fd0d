#include "shell/app/app_store.h"

#include <quillnest_crypto.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "storage/chat_documents.h"
#include "storage/chat_store.h"
#include "storage/identity_store.h"
#include "storage/json_text.h"
#include "storage/kept_apart.h"
#include "storage/messages_writer.h"
#include "storage/outbox_documents.h"
#include "storage/ratchet_documents.h"
#include "storage/resend_documents.h"
#include "storage/written_files.h"

namespace qn {
namespace {

using nlohmann::json;

// What the last saves wrote, for the process, bound to the application it
// was filled from: the history's serialisation and each file's fingerprint,
// so that a save writes only the files whose content changed. Taken only
// while that application's lock is held, so saves of one application are
// already serialised; the mutex covers tests and tools that run several
// applications side by side.
struct SaveCache {
  std::mutex mu;
  const SharedApp* owner = nullptr;
  MessagesWriter writer;
  WrittenFiles written;
};

// Never destroyed: a background thread may still save while the process
// runs its static destructors on the way out.
SaveCache& save_cache() {
  static SaveCache* const cache = new SaveCache;
  return *cache;
}

// The cache, emptied first when it was filled from another application.
// Caller holds cache.mu.
SaveCache& cache_for(SaveCache& cache, const SharedApp& app) {
  if (cache.owner != &app) {
    cache.writer.forget();
    cache.written.forget();
    cache.owner = &app;
  }
  return cache;
}

// Writes `name` unless the last save wrote the very same text there.
SaveResult write_changed(const DataFolder& folder, WrittenFiles& written, const char* name,
                         std::string_view text) {
  FileFingerprint now = fingerprint_of(text);
  if (written.unchanged(folder, name, now)) return SaveResult{};
  SaveResult r = write_store(folder, name, text);
  if (r) {
    written.written(folder, name, std::move(now));
  } else {
    written.unknown(folder, name);
  }
  return r;
}

// Reads and parses outside the lock; only applying the document needs it.
template <class Apply>
void load_one(SharedApp& app, const char* name, Apply apply) {
  const std::optional<json> doc = read_store(app.data, name);
  if (!doc) return;
  std::lock_guard lock(app.mu);
  apply(*doc, app.state);
}

bool file_exists(const DataFolder& folder, const char* name) {
  std::error_code ec;
  return std::filesystem::exists(folder.file(name), ec);
}

// Every file in order, stopping at the first that cannot be written; a file
// whose content is what the last save wrote is left as it is.
SaveResult write_all(SharedApp& app) {
  if (SaveResult identity = write_identity(app); !identity) return identity;
  std::lock_guard lock(app.mu);
  const AppState& s = app.state;
  SaveCache& cache = save_cache();
  std::lock_guard cache_lock(cache.mu);
  cache_for(cache, app);
  WrittenFiles& written = cache.written;
  const DataFolder& folder = app.data;

  if (SaveResult r = write_changed(folder, written, "chats.json", dump_json(chats_to_json(s.chats)));
      !r) {
    return r;
  }
  {
    for (const std::string& key : s.messages_edited) cache.writer.forget_chat(key);
    app.state.messages_edited.clear();  // the lock is held
    const std::vector<std::string_view> pieces = cache.writer.update(s.messages);
    FileFingerprint now = size_of(pieces);
    if (!written.unchanged(folder, "messages.json", now, cache.writer.changed())) {
      if (SaveResult r = write_store(folder, "messages.json", pieces); !r) {
        written.unknown(folder, "messages.json");
        return r;
      }
      written.written(folder, "messages.json", now);
      cache.writer.mark_written();
    }
  }
  const std::string ratchets =
      dump_json(ratchets_to_json(s.sessions.states(), s.sessions.counters(), s.sessions.fresh_peers()));
  if (SaveResult r = write_changed(folder, written, "seen.json", dump_json(seen_to_json(s.seen_ids)));
      !r) {
    return r;
  }
  // Written only once there is something in them, so a data folder that
  // never needed them looks as it always did.
  if (!s.unreadable.empty()) {
    if (SaveResult r = write_changed(folder, written, "unreadable.json",
                                     dump_json(unreadable_to_json(s.unreadable)));
        !r) {
      return r;
    }
  }
  if (!s.resend.empty() || file_exists(folder, "resend.json")) {
    if (SaveResult r = write_changed(folder, written, "resend.json",
                                     dump_json(resend_to_json(s.resend)));
        !r) {
      return r;
    }
  }
  if (!s.departed.empty() || file_exists(folder, "departed.json")) {
    if (SaveResult r = write_changed(folder, written, "departed.json",
                                     dump_json(departed_to_json(s.departed)));
        !r) {
      return r;
    }
  }
  if (SaveResult r = write_changed(folder, written, "ratchets.json", ratchets); !r) return r;
  // After the ratchets: an envelope on disk always has its advanced session
  // there too, so a restart can never seal a new message under its key.
  return write_changed(folder, written, "outbox.json",
                       dump_json(outbox_to_json(s.outbox.records())));
}

}  // namespace

SaveResult save_all(SharedApp& app) {
  // One report for the whole save: a small state.json that still fits on a
  // full disk must not end the streak of the larger files that do not.
  // Each try takes the lock itself, so a file held open elsewhere is waited
  // for with the state free.
  return report_save(retry_while_held_open([&app] { return write_all(app); }));
}

void load_stores(SharedApp& app) {
  load_one(app, "chats.json", [](const json& doc, AppState& s) { merge_chats(doc, s.chats); });
  if (std::optional<MessageLists> lists = read_messages_store(app.data)) {
    std::lock_guard lock(app.mu);
    for (auto& [key, list] : *lists) app.state.messages[key] = std::move(list);
  }
  // The lists were replaced and the files read (a damaged one moved aside):
  // nothing cached from earlier saves can be trusted.
  {
    std::lock_guard lock(app.mu);
    SaveCache& cache = save_cache();
    std::lock_guard cache_lock(cache.mu);
    if (cache.owner == &app) {
      cache.writer.forget();
      cache.written.forget();
    }
  }
  load_one(app, "ratchets.json", [](const json& doc, AppState& s) {
    std::map<std::string, std::string> states;
    std::set<std::string> ready;
    std::map<std::string, std::uint64_t> counters;
    std::set<std::string> fresh;
    merge_ratchets(doc, states, ready, counters);
    merge_fresh(doc, fresh);
    s.sessions.merge_saved(states, ready, counters, fresh);
  });
  load_one(app, "seen.json", [](const json& doc, AppState& s) { merge_seen(doc, s.seen_ids); });
  load_one(app, "outbox.json",
           [](const json& doc, AppState& s) { s.outbox.merge_saved(outbox_from_json(doc)); });
  load_one(app, "unreadable.json",
           [](const json& doc, AppState& s) { s.unreadable = unreadable_from_json(doc); });
  load_one(app, "resend.json",
           [](const json& doc, AppState& s) { s.resend = resend_from_json(doc); });
  load_one(app, "departed.json",
           [](const json& doc, AppState& s) { s.departed = departed_from_json(doc); });
}

IdentityOrigin load_or_create_identity(SharedApp& app) {
  if (std::optional<IdentityRecord> stored = read_identity_file(app.data)) {
    std::lock_guard lock(app.mu);
    AppState& s = app.state;
    s.display_name = std::move(stored->display_name);
    s.ed25519_pk = std::move(stored->ed25519_pk);
    s.ed25519_sk = std::move(stored->ed25519_sk);
    s.user_id = std::move(stored->user_id);
    s.x25519_pk = std::move(stored->x25519_pk);
    s.x25519_sk = std::move(stored->x25519_sk);
    return IdentityOrigin::Loaded;
  }

  IdentityRecord made = new_identity();
  {
    std::lock_guard lock(app.mu);
    AppState& s = app.state;
    s.user_id = std::move(made.user_id);
    s.display_name = std::move(made.display_name);
    s.x25519_pk = std::move(made.x25519_pk);
    s.x25519_sk = std::move(made.x25519_sk);
    s.ed25519_pk = std::move(made.ed25519_pk);
    s.ed25519_sk = std::move(made.ed25519_sk);
  }
  if (!save_identity(app)) return IdentityOrigin::Unsaved;
  return IdentityOrigin::Created;
}

SaveResult save_identity(SharedApp& app) {
  return report_save(retry_while_held_open([&app] { return write_identity(app); }));
}

SaveResult write_identity(SharedApp& app) {
  // Held across the write, so that a save with an older name or key cannot
  // land after a newer one.
  std::lock_guard lock(app.mu);
  const AppState& s = app.state;
  IdentityRecord identity{s.user_id,   s.display_name, s.x25519_pk,
                          s.x25519_sk, s.ed25519_pk,   s.ed25519_sk};
  std::string text = identity_file_text(identity);
  crypto::wipe(identity.x25519_sk);
  crypto::wipe(identity.ed25519_sk);
  SaveCache& cache = save_cache();
  std::lock_guard cache_lock(cache.mu);
  SaveResult written = write_changed(app.data, cache_for(cache, app).written, "state.json", text);
  crypto::wipe(text);
  return written;
}

}  // namespace qn
