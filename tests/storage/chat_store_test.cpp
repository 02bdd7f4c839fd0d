/*
 * Drives load_stores and save_all against real files in the data folder, and mark_seen in memory.
 * Load tests write JSON by hand and look at the AppState that results; save tests fill an AppState
 * and compare the files byte for byte. Loading merges into what the app already holds, so several
 * tests seed memory first to show what a load replaces and what it leaves. Saving goes in a fixed
 * order, with messages.json before seen.json, and stops at the first failure. The streak of
 * reported failures outlives a single SharedApp, so the test that starts one also ends it.
 */
#include "shell/app/app_store.h"
#include "storage/chat_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage_fixture.h"

namespace qn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
#ifndef _WIN32
using testing::mode_of;
#endif
using testing::put;
using testing::slurp;

class ChatStoreTest : public testing::StorageTest {
 protected:
  // The folder is looked up on each call, and data_dir() creates it when missing, so a put() works
  // even right after the folder was removed.
  fs::path file(const char* name) { return data_dir() / name; }
};

// Copies the ids out in order, oldest first. Comparing the sets alone would miss a wrong eviction
// order.
std::vector<std::string> queue_of(const SeenIds& seen) {
  return {seen.queue.begin(), seen.queue.end()};
}

// The window holds 2000 ids, so id0 to id1999 fill it exactly and the next new id is the first to
// push one out.
TEST(MarkSeen, WindowForgetsTheOldestId) {
  SeenIds seen;
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(mark_seen(seen, "id" + std::to_string(i)));
  // Seeing id0 again does not move it to the back: it is still the one evicted when "new" arrives
  // below.
  EXPECT_FALSE(mark_seen(seen, "id0"));
  EXPECT_FALSE(mark_seen(seen, "id1999"));
  EXPECT_EQ(seen.queue.size(), 2000u);

  EXPECT_TRUE(mark_seen(seen, "new"));
  EXPECT_EQ(seen.queue.size(), 2000u);
  // Queue and set must drop the same id together. An id left only in the set would be refused for
  // good, with nothing in the queue to evict it later.
  EXPECT_EQ(seen.set.size(), 2000u);
  EXPECT_EQ(seen.queue.front(), "id1");
  EXPECT_FALSE(seen.set.contains("id0"));

  // The evicted id is new again, and recording it evicts the next oldest.
  EXPECT_TRUE(mark_seen(seen, "id0"));
  EXPECT_EQ(seen.queue.back(), "id0");
  EXPECT_FALSE(seen.set.contains("id1"));
  EXPECT_TRUE(mark_seen(seen, "id1"));
}

// If the empty id were recorded, the second call would return false and every later item without
// an id would pass for a duplicate.
TEST(MarkSeen, EmptyIdIsAlwaysNewAndNeverRecorded) {
  SeenIds seen;
  EXPECT_TRUE(mark_seen(seen, ""));
  EXPECT_TRUE(mark_seen(seen, ""));
  EXPECT_TRUE(seen.queue.empty());
  EXPECT_TRUE(seen.set.empty());
}

// A chat field of the wrong type falls back to its default while the rest of the entry is kept; a
// bad field never costs the whole chat.
TEST_F(ChatStoreTest, ChatFieldsAreRepaired) {
  put(file("chats.json"), R"({
    "good":    {"name":"Ann","peer_pk":"aa","last_msg":"hi","unread":7},
    "negative":{"name":"N","unread":-1},
    "fraction":{"name":"F","unread":1.5},
    "text":    {"name":"T","unread":"3"},
    "wide":    {"name":"W","unread":4294967297},
    "badname": {"name":5,"peer_pk":null,"last_msg":["x"],"unread":2},
    "notobj":  42
  })");
  SharedApp app(folder(), no_relay());
  // "kept" is not in the file and must survive the load; "good" is in both, and the file's values
  // must win in every field.
  app.state.chats["kept"] = ChatEntry{"Kept", "kk", "", 1};
  app.state.chats["good"] = ChatEntry{"Old", "old", "old", 9};
  load_stores(app);

  const auto& chats = app.state.chats;
  EXPECT_EQ(chats.at("good"), (ChatEntry{"Ann", "aa", "hi", 7}));
  // A count that is not a non-negative integer becomes 0: -1 does not wrap to 4294967295, 1.5 is
  // not cut to 1, and the text "3" is not parsed.
  EXPECT_EQ(chats.at("negative").unread, 0u);
  EXPECT_EQ(chats.at("fraction").unread, 0u);
  EXPECT_EQ(chats.at("text").unread, 0u);
  // 4294967297 is 2^32 + 1, which leaves 1.
  EXPECT_EQ(chats.at("wide").unread, 1u);  // low 32 bits
  EXPECT_EQ(chats.at("badname"), (ChatEntry{"", "", "", 2}));
  // Even a value that is no object yields an entry, with every field at its default, so the key
  // stays in the list.
  EXPECT_EQ(chats.at("notobj"), ChatEntry{});
  EXPECT_EQ(chats.at("kept"), (ChatEntry{"Kept", "kk", "", 1}));  // absent from the file
}

// Unlike chat fields, message fields are not repaired: a missing or mistyped id, text, timestamp
// or is_outgoing drops that message alone, and its neighbours keep their order.
TEST_F(ChatStoreTest, MalformedMessagesAreDroppedBesideGoodOnes) {
  put(file("messages.json"), R"({
    "c1":[
      {"id":"a","text":"first","timestamp":1,"is_outgoing":true},
      {"id":"b","text":"frac","timestamp":1.5,"is_outgoing":false},
      {"id":"c","text":"no direction","timestamp":2},
      {"id":7,"text":"numeric id","timestamp":3,"is_outgoing":false},
      {"id":"d","text":null,"timestamp":3,"is_outgoing":false},
      {"id":"e","text":"too big","timestamp":9223372036854775808,"is_outgoing":false},
      {"id":"f","text":"direction as text","timestamp":4,"is_outgoing":"true"},
      "not an object",
      {"id":"g","text":"negative time","timestamp":-5,"is_outgoing":false,"extra":1},
      {"id":"h","text":"max","timestamp":9223372036854775807,"is_outgoing":false}
    ],
    "c2":"not a list"
  })");
  SharedApp app(folder(), no_relay());
  app.state.messages["c2"] = {StoredMessage{"old", "old", 1, true}};
  app.state.messages["c3"] = {StoredMessage{"kept", "kept", 1, true}};
  load_stores(app);

  // "e" has a timestamp of 2^63, one more than an int64_t holds, so it is dropped, while "h" at
  // 2^63 - 1 just fits. The unknown key "extra" does not disqualify "g".
  const std::vector<StoredMessage> expected = {
      {"a", "first", 1, true},
      {"g", "negative time", -5, false},
      {"h", "max", INT64_MAX, false},
  };
  EXPECT_EQ(app.state.messages.at("c1"), expected);
  EXPECT_TRUE(app.state.messages.at("c2").empty());  // replaced by an empty list
  EXPECT_EQ(app.state.messages.at("c3").size(), 1u);
}

// The seen list is all or nothing: the single 3 makes the loader ignore "a", "b" and "c" as well.
TEST_F(ChatStoreTest, SeenFileMustHoldOnlyStrings) {
  SharedApp app(folder(), no_relay());
  put(file("seen.json"), R"(["a","b",3,"c"])");
  load_stores(app);
  EXPECT_TRUE(app.state.seen_ids.queue.empty());

  // All the values here are strings, but the document has to be an array.
  put(file("seen.json"), R"({"a":"b"})");
  load_stores(app);
  EXPECT_TRUE(app.state.seen_ids.queue.empty());

  // s0 to s2499 pass through a window of 2000, which leaves s500 to s2499. Cutting the 2501
  // entries to their last 2000 before looking for duplicates would instead start at s501 and keep
  // only 1999 ids.
  json ids = json::array();
  for (int i = 0; i < 2500; ++i) ids.push_back("s" + std::to_string(i));
  ids.push_back("s2400");  // a duplicate inside the window changes nothing
  put(file("seen.json"), ids.dump());
  load_stores(app);
  const auto& q = app.state.seen_ids.queue;
  ASSERT_EQ(q.size(), 2000u);
  EXPECT_EQ(q.front(), "s500");
  EXPECT_EQ(q.back(), "s2499");
}

TEST_F(ChatStoreTest, UnusableFilesAreSkipped) {
  SharedApp app(folder(), no_relay());
  app.state.chats["x"] = ChatEntry{"X", "xx", "", 0};
  app.state.messages["x"] = {StoredMessage{"m", "t", 1, false}};
  // A copy taken before the load shows that an unusable file leaves memory as it was, rather than
  // clearing it.
  const AppState before = app.state;
  put(file("chats.json"), R"({"y":{"name":"Y")");         // cut short
  put(file("messages.json"), "[1,2]");                     // not an object
  put(file("seen.json"), "\"\xff\"");                      // not UTF-8
  fs::create_directory(file("ratchets.json"));             // not a file
  load_stores(app);
  EXPECT_EQ(app.state.chats, before.chats);
  EXPECT_EQ(app.state.messages, before.messages);
  EXPECT_TRUE(app.state.seen_ids.queue.empty());
  EXPECT_TRUE(app.state.sessions.states().empty());
}

// A small but complete state: quotes, backslashes, control characters and
// non-ASCII text, in both directions.
void fill(AppState& s) {
  s.user_id = "0123456789abcdef";
  s.display_name = "CalmCrane";
  // 16 + 48 characters, the same length of 64 as the other three key strings. The first 16 equal
  // user_id.
  s.x25519_pk = "0123456789abcdef" + std::string(48, '1');
  s.x25519_sk = std::string(64, '2');
  s.ed25519_pk = std::string(64, '3');
  s.ed25519_sk = std::string(64, '4');
  // Added before "aaaa" on purpose: the saved files must list "aaaa" first, so their order has to
  // come from the keys and not from insertion.
  s.chats["bbbb"] = ChatEntry{"Bob \"B\"", "bbpk", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", 2};
  s.chats["aaaa"] = ChatEntry{"Ann", "aapk", "", 0};
  s.messages["bbbb"] = {StoredMessage{"m1", "line\nbreak\\ \t\x01", 1700000000000, false},
                        StoredMessage{"m2", "\xf0\x9f\x98\x80 emoji", -1, true}};
  // A chat without messages still has to appear in messages.json, as an empty list.
  s.messages["aaaa"] = {};
  mark_seen(s.seen_ids, "m1");
  mark_seen(s.seen_ids, "z0");
  s.sessions.merge_saved({{"bbbb", R"({"root_key":"ab","n":1})"}}, {}, {{"bbbb", 3}});
}

// Compares exact bytes, so a change in key order, spacing or escaping fails here even if the JSON
// would mean the same.
TEST_F(ChatStoreTest, SaveWritesCompactSortedFilesOwnerOnly) {
  SharedApp app(folder(), no_relay());
  fill(app.state);
  ASSERT_TRUE(save_all(app));

  EXPECT_EQ(slurp(file("state.json")),
            R"({"display_name":"CalmCrane","ed25519_pk":")" + std::string(64, '3') +
                R"(","ed25519_sk":")" + std::string(64, '4') +
                R"(","user_id":"0123456789abcdef","x25519_pk":"0123456789abcdef)" +
                std::string(48, '1') + R"(","x25519_sk":")" + std::string(64, '2') + "\"}");
  EXPECT_EQ(slurp(file("chats.json")),
            "{\"aaaa\":{\"last_msg\":\"\",\"name\":\"Ann\",\"peer_pk\":\"aapk\",\"unread\":0},"
            "\"bbbb\":{\"last_msg\":\"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\","
            "\"name\":\"Bob \\\"B\\\"\",\"peer_pk\":\"bbpk\",\"unread\":2}}");
  EXPECT_EQ(slurp(file("messages.json")),
            "{\"aaaa\":[],\"bbbb\":["
            "{\"id\":\"m1\",\"is_outgoing\":false,\"text\":\"line\\nbreak\\\\ \\t\\u0001\","
            "\"timestamp\":1700000000000},"
            "{\"id\":\"m2\",\"is_outgoing\":true,\"text\":\"\xf0\x9f\x98\x80 emoji\",\"timestamp\":-1}]}");
  // Oldest id first, so that marking the ids in file order on load rebuilds the same eviction
  // order.
  EXPECT_EQ(slurp(file("seen.json")), R"(["m1","z0"])");
  // The session state is stored as a string inside the JSON, not as a nested object. Its text
  // therefore comes back unchanged, with "root_key" still ahead of "n", where a parsed object
  // would sort them.
  EXPECT_EQ(slurp(file("ratchets.json")),
            R"({"numbers":{"bbbb":3},"states":{"bbbb":"{\"root_key\":\"ab\",\"n\":1}"}})");

#ifndef _WIN32
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  for (const char* name : {"state.json", "chats.json", "messages.json", "seen.json", "ratchets.json"}) {
    EXPECT_EQ(mode_of(file(name)), 0600u) << name;
  }
#endif
}

TEST_F(ChatStoreTest, SaveAndLoadRoundTripEveryStore) {
  SharedApp app(folder(), no_relay());
  fill(app.state);
  // With the two ids from fill() this makes 2102, so the oldest 102 fall out (m1, z0 and seen0 to
  // seen99) and the round trip runs on a full window.
  for (int i = 0; i < 2100; ++i) mark_seen(app.state.seen_ids, "seen" + std::to_string(i));
  app.state.sessions.merge_saved({}, {"bbbb"}, {});
  ASSERT_TRUE(save_all(app));

  SharedApp loaded(folder(), no_relay());
  load_stores(loaded);
  EXPECT_EQ(loaded.state.chats, app.state.chats);
  EXPECT_EQ(loaded.state.messages, app.state.messages);
  EXPECT_EQ(queue_of(loaded.state.seen_ids), queue_of(app.state.seen_ids));
  EXPECT_EQ(loaded.state.seen_ids.set, app.state.seen_ids.set);
  EXPECT_EQ(loaded.state.sessions.states(), app.state.sessions.states());
  EXPECT_EQ(loaded.state.sessions.counters(), app.state.sessions.counters());
  EXPECT_EQ(loaded.state.sessions.ready_peers(), app.state.sessions.ready_peers());
}

// messages.json is assembled from per-chat cached pieces; whatever happened to
// the lists in between, it must equal a plain serialisation of the history.
TEST_F(ChatStoreTest, MessagesFileMatchesFreshSerialisationAcrossChanges) {
  // The reference result: builds the whole document anew with the JSON library, whose objects sort
  // their keys, and uses none of the cached pieces.
  const auto plain = [](const AppState& s) {
    json doc = json::object();
    for (const auto& [key, list] : s.messages) {
      json arr = json::array();
      for (const StoredMessage& m : list) {
        // The library turns a braced list into an object when each element is a pair that starts
        // with a string, as here.
        arr.push_back({{"id", m.id}, {"is_outgoing", m.is_outgoing}, {"text", m.text},
                       {"timestamp", m.timestamp}});
      }
      doc[key] = std::move(arr);
    }
    // -1 means no line breaks or indentation, false keeps non-ASCII text raw, and replace puts
    // U+FFFD in place of invalid UTF-8, where the default handler would throw.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  SharedApp app(folder(), no_relay());
  // A second app over the same folder plays the other application further down.
  SharedApp other(folder(), no_relay());
  AppState& s = app.state;
  // An ASSERT in a lambda returns only from the lambda, so after a failed save the later steps
  // still run; the step name tells which one failed.
  const auto check = [&](const char* step) {
    ASSERT_TRUE(save_all(app)) << step;
    EXPECT_EQ(slurp(file("messages.json")), plain(s)) << step;
  };
  const auto msg = [](const std::string& id) { return StoredMessage{id, "text " + id, 5, false}; };

  check("empty");
  s.messages["m"] = {msg("1")};
  check("first chat");
  s.messages["m"].push_back(msg("2"));
  s.messages["a"] = {msg("a1")};
  s.messages["z"] = {};
  check("append and new chats on both sides");
  // "z" was last written as an empty list, so its first message must not be preceded by a comma.
  s.messages["z"].push_back(msg("z1"));
  check("first message in an empty chat");
  s.messages.erase("m");
  check("deleted chat");
  // The key is the same as that of the deleted chat; a piece still cached under it would bring the
  // old messages back.
  s.messages["m"] = {msg("x1")};
  check("chat recreated with other messages");
  // The list grows from one to two, just as an append would make it, but its first entry differs
  // too. The length alone cannot tell the cases apart.
  s.messages["a"] = {msg("b1"), msg("b2")};
  check("list replaced by a longer one");
  // Here the length stays at two and the first message is the same; only the last one differs.
  s.messages["a"].pop_back();
  s.messages["a"].push_back(msg("b3"));
  check("last message replaced");
  std::string ascii;
  // Codes 1 to 127, which takes in every control character but NUL, the quote, the backslash and
  // DEL.
  for (int c = 1; c < 0x80; ++c) ascii += static_cast<char>(c);
  // INT64_MIN has no positive counterpart in int64_t, so a number writer that negates first would
  // overflow on it.
  s.messages["esc"] = {StoredMessage{"q\"\\", ascii + "\xd0\xb6\xf0\x9f\x98\x80", INT64_MIN, true},
                       StoredMessage{"", "", INT64_MAX, false}};
  check("every ASCII character and extreme timestamps");
  // 0xff occurs nowhere in UTF-8, and 0xc3 opens a two-byte sequence that the end of the text cuts
  // short.
  s.messages["bad"] = {StoredMessage{"\xff", "not utf-8 \xc3", 1, true}};
  check("invalid UTF-8 replaced, not fatal");

  // Another application saving in between must not mix its history into ours.
  other.state.messages["m"] = {msg("x1"), msg("other")};
  // This replaces the file with the other app's history as a whole. The state of the first app has
  // not changed since its last save, so the check below passes only if the save notices that the
  // file on disk is no longer its own.
  ASSERT_TRUE(save_all(other));
  EXPECT_EQ(slurp(file("messages.json")), plain(other.state));
  check("after another application saved");

  // A reload replaces lists wholesale, even with ones that look alike.
  put(file("messages.json"),
      R"({"m":[{"id":"x1","text":"changed","timestamp":5,"is_outgoing":false}]})");
  // The new message has the same id, timestamp, direction and position as the one in memory; only
  // its text differs. The chats missing from the file stay in memory, and the check expects them
  // to be written back.
  load_stores(app);
  EXPECT_EQ(s.messages["m"][0].text, "changed");
  check("after reload");
}

TEST_F(ChatStoreTest, FailedSavesAreReportedOncePerStreak) {
  SharedApp app(folder(), no_relay());
  fill(app.state);
  ASSERT_TRUE(save_all(app));  // whatever an earlier test left, no streak runs now

  block_data_dir();
  const auto chats = app.state.chats;
  ::testing::internal::CaptureStderr();
  // Three failures in a row, one of them through save_identity, must print a single line: both
  // functions share one streak.
  const SaveResult first = save_all(app);
  const SaveResult second = save_all(app);
  const SaveResult identity = save_identity(app);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_FALSE(identity);
  // state.json is the first file a save writes, so with the whole folder blocked it is the one
  // named.
  EXPECT_EQ(first.file, "state.json");
  EXPECT_EQ(err, "[!] Could not save state.json: " + blocked_reason() + "\n");
  EXPECT_EQ(app.state.chats, chats);
  EXPECT_TRUE(app.mu.try_lock());  // the lock was released
  // The successful try_lock took the lock; unless it is given back, the next save would wait for
  // it forever.
  app.mu.unlock();

  // A success ends the streak; the next failure is reported again.
  unblock_data_dir();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(save_all(app));
  block_data_dir();
  EXPECT_FALSE(save_all(app));
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[!] Could not save state.json: " + blocked_reason() + "\n");
  unblock_data_dir();
  // Ends the streak, so that a later test's first failure is reported again.
  EXPECT_TRUE(save_all(app));
}

TEST_F(ChatStoreTest, SaveStopsAtTheFirstFileThatCannotBeWritten) {
  // seen.json must never get ahead of messages.json: an id recorded as
  // processed whose message is not on disk would be lost on the next start.
  SharedApp app(folder(), no_relay());
  fill(app.state);
  // A non-empty directory under the file's name cannot be replaced by the rename, so this one
  // write fails while the files before it succeed.
  fs::create_directories(file("messages.json") / "in the way");
  ::testing::internal::CaptureStderr();
  const SaveResult saved = save_all(app);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(saved);
  EXPECT_EQ(saved.file, "messages.json");
  // Only the start is compared, as the reason that follows comes from the system.
  EXPECT_TRUE(err.starts_with("[!] Could not save messages.json: ")) << err;
  EXPECT_TRUE(fs::exists(file("chats.json")));
  EXPECT_FALSE(fs::exists(file("seen.json")));
  EXPECT_FALSE(fs::exists(file("ratchets.json")));

  fs::remove_all(file("messages.json"));
  EXPECT_TRUE(save_all(app));
  EXPECT_EQ(slurp(file("seen.json")), R"(["m1","z0"])");
}

// A save writes only the files whose content changed since the last save
// wrote them; a file someone else removed or cut is written again.
TEST_F(ChatStoreTest, ASaveWritesOnlyWhatChanged) {
  SharedApp app(folder(), no_relay());
  fill(app.state);
  ASSERT_TRUE(save_all(app));
  const std::vector<std::string> files{"state.json", "chats.json", "messages.json",
                                       "seen.json",  "ratchets.json", "outbox.json"};
  // Write counts per file, in the order of files. Counting shows a needless rewrite that comparing
  // contents would miss.
  auto writes = [&] {
    std::vector<int> n;
    for (const std::string& f : files) n.push_back(writer().written(f));
    return n;
  };
  std::vector<int> before = writes();
  // Names the files written since the previous call, then moves the baseline forward. Each call
  // therefore covers only the saves after the last one, and the names come in the order of files.
  auto written_since = [&] {
    std::vector<std::string> out;
    const std::vector<int> now = writes();
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (now[i] != before[i]) out.push_back(files[i]);
    }
    before = now;
    return out;
  };
  using Names = std::vector<std::string>;

  ASSERT_TRUE(save_all(app));
  EXPECT_EQ(written_since(), Names{});

  // A delivery: a message, its chat's preview and its id.
  app.state.messages["bbbb"].push_back(StoredMessage{"m3", "new", 1700000000001, false});
  app.state.chats["bbbb"].last_msg = "new";
  mark_seen(app.state.seen_ids, "m3");
  ASSERT_TRUE(save_all(app));
  EXPECT_EQ(written_since(), (Names{"chats.json", "messages.json", "seen.json"}));

  // An entry changed in the middle of a list is named, and written.
  app.state.messages["bbbb"][0].text = "edited";
  // The append above needed no such mark. Code that changes an older message in place has to add
  // the chat here before saving.
  app.state.messages_edited.insert("bbbb");
  ASSERT_TRUE(save_all(app));
  EXPECT_EQ(written_since(), Names{"messages.json"});
  EXPECT_NE(slurp(file("messages.json")).find("edited"), std::string::npos);

  // Removed or cut behind the program's back: written again as it should be.
  fs::remove(file("ratchets.json"));
  // "{}" is valid JSON, only shorter than what was saved. Nothing changed in memory, so the save
  // has to look at the files themselves to find both losses.
  put(file("messages.json"), "{}");
  ASSERT_TRUE(save_all(app));
  EXPECT_EQ(written_since(), (Names{"messages.json", "ratchets.json"}));
  SharedApp loaded(folder(), no_relay());
  load_stores(loaded);
  EXPECT_EQ(loaded.state.messages, app.state.messages);
  EXPECT_EQ(loaded.state.sessions.states(), app.state.sessions.states());

  // A change whose write failed is still to be written.
  app.state.display_name = "SwiftFox";
  // The change must count as saved only after its write succeeds; otherwise the retry below would
  // skip state.json and the new name would be lost.
  writer().fail_with(std::errc::no_space_on_device);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(save_all(app));
  (void)::testing::internal::GetCapturedStderr();
  writer().write_again();
  ASSERT_TRUE(save_all(app));
  EXPECT_EQ(written_since(), Names{"state.json"});
  EXPECT_NE(slurp(file("state.json")).find("SwiftFox"), std::string::npos);
}

// A file that does not parse is copied to a name with ".broken-" and digits before a save replaces
// it, so what is left of it can still be recovered. The load has to come first, on the damaged
// file.
TEST_F(ChatStoreTest, DamagedFilesAreKeptAsideBeforeTheNextSave) {
  struct Case {
    const char* file;
    std::string content;
    bool damaged;
  };
  const Case cases[] = {
      {"chats.json", R"({"aaaa":{"name":"Ann","peer_pk":"aa)", true},
      {"messages.json", R"({"aaaa":[{"id":"m1","text":"a whole histo)", true},
      {"messages.json", "", true},
      {"seen.json", "[\"id\xff\"]", true},
      {"ratchets.json", "{\"numbers\":{}}garbage", true},
      // Parsable documents of another shape are the loader's to repair.
      {"chats.json", "[]", false},
      {"seen.json", "[1,\"a\"]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.content);
    // Starts each case with an empty folder, so that copies from the case before are not counted.
    fs::remove_all(data_dir());
    put(file(c.file), c.content);

    SharedApp app(folder(), no_relay());
    load_stores(app);
    fill(app.state);
    ASSERT_TRUE(save_all(app));

    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(data_dir())) {
      if (e.path().filename().string().starts_with(std::string(c.file) + ".broken-")) {
        copies.push_back(e.path());
      }
    }
    if (!c.damaged) {
      EXPECT_TRUE(copies.empty());
      continue;
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(slurp(copies[0]), c.content);
    // 8 is the length of ".broken-": for chats.json the digits start at 10 + 8 = 18.
    const std::string suffix = copies[0].filename().string().substr(std::strlen(c.file) + 8);
    EXPECT_EQ(suffix.find_first_not_of("0123456789"), std::string::npos) << suffix;
    EXPECT_GE(suffix.size(), 13u);
    EXPECT_TRUE(json::accept(slurp(file(c.file))));  // the new file is whole again
  }
}

}  // namespace
}  // namespace qn
