/*
 * Checks the key-value store kept in secure.json: secure_set replaces one member and keeps the
 * others, and secure_get gives a member back only if it is a string. Reads follow the file, so
 * text a test puts there shows in the next call. A file that cannot be parsed is kept under
 * another name before a new one takes its place. Sets from several threads at once must not undo
 * one another.
 */
#include "storage/secure_store.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage_fixture.h"

namespace qn {
namespace {

#ifndef _WIN32
using testing::mode_of;
#endif
using testing::put;
using testing::slurp;

class SecureStoreTest : public testing::StorageTest {
 protected:
  std::filesystem::path file() { return data_dir() / "secure.json"; }
};

TEST_F(SecureStoreTest, SetOnMissingOrUnusableFileKeepsOnlyTheNewMember) {
  struct Case {
    std::optional<std::string> existing;  // absent: no file
    bool kept_aside;                      // it cannot be parsed: it may hold old secrets
  };
  // Parsing decides, not shape: [] and "text" are valid JSON without members and are replaced with
  // no copy kept, whereas the list of secrets cut off in the middle is kept.
  const Case cases[] = {{std::nullopt, false}, {"", true},        {"[]", false},
                        {"{}", false},         {"not json", true}, {"\"text\"", false},
                        {R"({"one_time_pre_key_secrets":"[\"ab)", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing.value_or("<missing>"));
    // Clears the earlier case's file and copy together, so the copies found below belong to this
    // case.
    std::filesystem::remove_all(data_dir());
    if (c.existing) put(file(), *c.existing);
    ASSERT_TRUE(secure_set(folder(), "signed_pre_key_public", "ab01"));
    EXPECT_EQ(slurp(file()), R"({"signed_pre_key_public":"ab01"})");
#ifndef _WIN32
    EXPECT_EQ(mode_of(file()), 0600u);
#endif
    std::vector<std::string> copies;
    for (const auto& e : std::filesystem::directory_iterator(data_dir())) {
      if (e.path().filename().string().starts_with("secure.json.broken-")) {
        copies.push_back(slurp(e.path()));
      }
    }
    // Checks number and content at once. The optional is read only when kept_aside is set, which
    // the case without a file must therefore leave false.
    EXPECT_EQ(copies, c.kept_aside ? std::vector<std::string>{*c.existing}
                                   : std::vector<std::string>{});
  }
}

TEST_F(SecureStoreTest, SetReplacesOneMemberAndKeepsTheOthersSorted) {
  put(file(), R"({"zeta":"z","signed_pre_key_secret":"old","alpha":"a"})");
  ASSERT_TRUE(secure_set(folder(), "signed_pre_key_secret", "new \"quoted\" \xd0\xb6"));
  // Quotes come out escaped, the non-ASCII letter stays as its two raw bytes, and "zeta" moves
  // from first to last.
  EXPECT_EQ(slurp(file()),
            "{\"alpha\":\"a\",\"signed_pre_key_secret\":\"new \\\"quoted\\\" \xd0\xb6\",\"zeta\":\"z\"}");
  EXPECT_EQ(secure_get(folder(), "signed_pre_key_secret"), "new \"quoted\" \xd0\xb6");
}

TEST_F(SecureStoreTest, GetReturnsOnlyStringMembers) {
  EXPECT_EQ(secure_get(folder(), "k"), std::nullopt);  // no file
  put(file(), R"({"k":5,"s":"v","n":null,"o":{"k":"v"}})");
  EXPECT_EQ(secure_get(folder(), "s"), "v");
  // A number, a null and an object read just like a member that is not there.
  for (const char* key : {"k", "n", "o", "missing"}) EXPECT_EQ(secure_get(folder(), key), std::nullopt) << key;
  put(file(), R"(["k","v"])");
  EXPECT_EQ(secure_get(folder(), "k"), std::nullopt);
  put(file(), R"({"k":"v")");
  EXPECT_EQ(secure_get(folder(), "k"), std::nullopt);
}

TEST_F(SecureStoreTest, ConcurrentSetsLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  {
    // A jthread joins when destroyed, so the end of this block waits for the writers before the
    // file is parsed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Keys such as k3_17 are unique to one thread and step, so a set that wrote back a stale
          // copy of the file would show as a missing member.
          const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
          EXPECT_TRUE(secure_set(folder(), key, key + "v"));
          // Reads interleave with the other threads' writes and always see a whole file.
          EXPECT_EQ(secure_get(folder(), key), key + "v");
        }
      });
    }
  }
  const auto doc = nlohmann::json::parse(slurp(file()));
  EXPECT_EQ(doc.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
      EXPECT_EQ(doc.value(key, std::string()), key + "v");
    }
  }
}

}  // namespace
}  // namespace qn
