/*
 * Exercises the life of the identity in state.json: created on first start, loaded on the next,
 * saved after a change, set aside when it cannot be parsed, and wiped together with the other data
 * files. A restart is simulated by a new SharedApp over the same folder, so only what reached the
 * disk passes from one to the next. load_or_create_identity tells which way it went as Created,
 * Loaded or Unsaved, and the tests hold that against the file's contents. One test stands apart
 * and compares random display names with the full set of possible ones.
 */
#include "shell/app/app_store.h"
#include "storage/identity_store.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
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

class IdentityStoreTest : public testing::StorageTest {
 protected:
  fs::path state_file() { return data_dir() / "state.json"; }

  // Finds the copies set aside from a damaged state.json by their name prefix. Directory order is
  // unspecified, so callers may rely on the number of entries but not on their order.
  std::vector<fs::path> broken_files() {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(data_dir())) {
      if (e.path().filename().string().starts_with("state.json.broken-")) found.push_back(e.path());
    }
    return found;
  }
};

// Flattens the six identity members into one list, so that a whole identity compares in a single
// check. The order must match the expected lists in ParsableFilesLoadWithoutValidation.
std::vector<std::string> fields(const AppState& s) {
  return {s.user_id, s.display_name, s.x25519_pk, s.x25519_sk, s.ed25519_pk, s.ed25519_sk};
}

TEST_F(IdentityStoreTest, CreatesAndSavesANewIdentityOnFirstStart) {
  SharedApp app(folder(), no_relay());
  ASSERT_EQ(load_or_create_identity(app), IdentityOrigin::Created);
  const AppState& s = app.state;
  EXPECT_TRUE(std::regex_match(s.user_id, std::regex("[0-9a-f]{16}"))) << s.user_id;
  // The user id is the first 16 hex digits, that is 8 bytes, of the 32-byte X25519 public key.
  EXPECT_EQ(s.x25519_pk.substr(0, 16), s.user_id);
  for (const std::string* key : {&s.x25519_pk, &s.x25519_sk, &s.ed25519_pk, &s.ed25519_sk}) {
    EXPECT_TRUE(std::regex_match(*key, std::regex("[0-9a-f]{64}"))) << *key;
  }
  EXPECT_NE(s.x25519_sk, s.ed25519_sk);

  // Written at once: compact, sorted, owner-only, in an owner-only directory.
  const std::string text = slurp(state_file());
  // nlohmann::json keeps object members sorted by key, so dump() yields the order the file must
  // have, whatever the order written here.
  const json expected = {{"display_name", s.display_name}, {"ed25519_pk", s.ed25519_pk},
                         {"ed25519_sk", s.ed25519_sk},     {"user_id", s.user_id},
                         {"x25519_pk", s.x25519_pk},       {"x25519_sk", s.x25519_sk}};
  EXPECT_EQ(text, expected.dump());
  EXPECT_TRUE(text.starts_with("{\"display_name\":"));
#ifndef _WIN32
  EXPECT_EQ(mode_of(state_file()), 0600u);
  EXPECT_EQ(mode_of(data_dir()), 0700u);
#endif

  // The next start loads the same identity.
  SharedApp again(folder(), no_relay());
  EXPECT_EQ(load_or_create_identity(again), IdentityOrigin::Loaded);
  EXPECT_EQ(fields(again.state), fields(s));
}

TEST_F(IdentityStoreTest, ParsableFilesLoadWithoutValidation) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;  // user_id, display_name, x pk, x sk, ed pk, ed sk
  };
  // Valid JSON of the wrong shape loads as empty fields, and so does a member that is not a
  // string: display_name 7 becomes empty while the five text members beside it are taken over and
  // "extra" is ignored.
  const Case cases[] = {
      {"[]", {"", "", "", "", "", ""}},
      {"{}", {"", "", "", "", "", ""}},
      {"\"text\"", {"", "", "", "", "", ""}},
      {R"({"x25519_sk":"s","extra":1,"user_id":"u","display_name":7,"ed25519_pk":"e","x25519_pk":"x","ed25519_sk":"d"})",
       {"u", "", "x", "s", "e", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put(state_file(), c.text);
    SharedApp app(folder(), no_relay());
    // Set beforehand to show that loading overwrites the name even when the file gives none: it
    // ends up empty, not "Previous".
    app.state.display_name = "Previous";
    EXPECT_EQ(load_or_create_identity(app), IdentityOrigin::Loaded);
    EXPECT_EQ(fields(app.state), c.expected);
    EXPECT_EQ(slurp(state_file()), c.text);  // loading never rewrites the file
  }
  EXPECT_TRUE(broken_files().empty());
}

TEST_F(IdentityStoreTest, UnparsableFileIsKeptAsideAndReplaced) {
  // The first text is cut off after the colon; the second is a closed string, but its byte 0xff
  // can never occur in UTF-8.
  for (const std::string& bad : {std::string("{\"user_id\":"), std::string("\"\xff\""), std::string()}) {
    SCOPED_TRACE(bad);
    // The round before left its own copy. With that gone, the count of one below speaks for this
    // round alone.
    for (const fs::path& old : broken_files()) fs::remove(old);
    put(state_file(), bad);
    SharedApp app(folder(), no_relay());
    EXPECT_EQ(load_or_create_identity(app), IdentityOrigin::Created);
    EXPECT_EQ(app.state.user_id.size(), 16u);
    EXPECT_EQ(json::parse(slurp(state_file()))["user_id"], app.state.user_id);

    const std::vector<fs::path> broken = broken_files();
    ASSERT_EQ(broken.size(), 1u);
    // The copy must hold the damaged bytes unchanged, since they may be all that is left of the
    // old keys.
    EXPECT_EQ(slurp(broken[0]), bad);
    EXPECT_TRUE(std::regex_match(broken[0].filename().string(),
                                 std::regex(R"(state\.json\.broken-[0-9]{13,})")));
  }
}

TEST_F(IdentityStoreTest, SaveIdentityWritesTheCurrentFields) {
  SharedApp app(folder(), no_relay());
  load_or_create_identity(app);
  app.state.display_name = "Имя \"quoted\"";
  ASSERT_TRUE(save_identity(app));
  const json doc = json::parse(slurp(state_file()));
  EXPECT_EQ(doc["display_name"], "Имя \"quoted\"");
  EXPECT_EQ(doc.size(), 6u);
  // Shows that save_identity did not leave app.mu locked. A successful try_lock takes the mutex,
  // so it is given back at once.
  EXPECT_TRUE(app.mu.try_lock());
  app.mu.unlock();
}

TEST(RandomDisplayName, IsOneOfTheSixtyFourCombinations) {
  std::set<std::string> allowed;
  for (const char* a : {"Swift", "Silent", "Brave", "Calm", "Wise", "Sharp", "Cool", "Bright"}) {
    for (const char* b : {"Fox", "Owl", "Wolf", "Bear", "Hawk", "Lynx", "Deer", "Crane"}) {
      allowed.insert(std::string(a) + b);
    }
  }
  // Guards the word lists: two pairs that joined to the same name would shrink the set below 8 x
  // 8.
  ASSERT_EQ(allowed.size(), 64u);
  std::set<std::string> drawn;
  for (int i = 0; i < 2000; ++i) {
    const std::string name = random_display_name();
    ASSERT_TRUE(allowed.contains(name)) << name;
    drawn.insert(name);
  }
  // 2000 uniform draws miss one of 64 names with probability below 1e-25.
  EXPECT_EQ(drawn, allowed);
}

TEST_F(IdentityStoreTest, WipeRemovesTheDataFilesAndEveryCopyOfOldKeys) {
  const char* names[] = {"state.json", "chats.json", "messages.json", "ratchets.json",
                         "secure.json", "seen.json", "history.txt"};
  // Indices 0, 2, 4 and 6 are written: state.json, messages.json, secure.json and history.txt. The
  // other three stay absent, so the wipe has to cope with files that do not exist.
  for (int i = 0; i < 7; i += 2) put(data_dir() / names[i], "x");  // some are missing
  // Copies kept of damaged files and a killed writer's leftovers may hold the
  // old secret keys: they go too.
  const char* old_keys[] = {"state.json.broken-1", "secure.json.broken-1700000000000",
                            "seen.json.broken-2", ".secure.json.tmp-0123456789abcdef"};
  // Files that only look alike are the user's.
  const char* kept[] = {"notes.json.broken-1", "state.json.broken-", "state.json.broken-1a",
                        "secure.json.tmp-0123456789abcdef"};
  for (const char* name : old_keys) put(data_dir() / name, "old keys");
  // Each of these names misses the pattern in one point: notes.json is not a data file, one suffix
  // has no digits, "1a" is not all digits, and the temporary name lacks its leading dot.
  for (const char* name : kept) put(data_dir() / name, "mine");
  // A file beside the folder (where profile.txt lives) stays.
  put(root_ / "profile.txt", "");
  wipe_data_files(folder());
  for (const char* name : names) EXPECT_FALSE(fs::exists(data_dir() / name)) << name;
  for (const char* name : old_keys) EXPECT_FALSE(fs::exists(data_dir() / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(data_dir() / name)) << name;
  // The folder itself stays; only files in it are removed.
  EXPECT_TRUE(fs::is_directory(data_dir()));
  EXPECT_TRUE(fs::exists(root_ / "profile.txt"));
}

TEST_F(IdentityStoreTest, ANewIdentityThatCannotBeWrittenIsUnsaved) {
  block_data_dir();
  SharedApp app(folder(), no_relay());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_or_create_identity(app), IdentityOrigin::Unsaved);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[!] Could not save state.json: " + blocked_reason()), std::string::npos)
      << err;

  unblock_data_dir();
  // The failed attempt left no state.json to load, so the same app takes the creating path again,
  // and this time the write succeeds.
  EXPECT_EQ(load_or_create_identity(app), IdentityOrigin::Created);
}

}  // namespace
}  // namespace qn
