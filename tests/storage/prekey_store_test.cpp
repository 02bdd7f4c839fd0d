#include "storage/prekey_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage_fixture.h"

namespace qn {
namespace {

using testing::put;
using testing::slurp;

class PreKeyStoreTest : public testing::StorageTest {
 protected:
  std::filesystem::path file() { return data_dir() / "secure.json"; }
};

// The file is written by this program but lives in a folder anyone with access
// may edit: a list that is not an array of texts is no list at all.
TEST_F(PreKeyStoreTest, DamagedListsReadAsEmpty) {
  using List = std::vector<std::string>;
  struct Case {
    const char* stored;  // the member's text
    List keys;
  };
  const Case cases[] = {
      {R"(["a1","b2"])", {"a1", "b2"}},
      {R"([])", {}},
      {R"(["a1",2])", {}},
      {R"({"0":"a1"})", {}},
      {R"("a1")", {}},
      {R"(["a1")", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const nlohmann::json doc{{"one_time_pre_key_publics", c.stored},
                             {"one_time_pre_key_secrets", c.stored}};
    put(file(), doc.dump());
    EXPECT_EQ(one_time_pre_key_publics(folder()), c.keys);
    EXPECT_EQ(one_time_pre_key_secrets(folder()), c.keys);
  }
  // A list stored as JSON rather than as a text is not the format either.
  put(file(), R"({"one_time_pre_key_publics":["a1"]})");
  EXPECT_EQ(one_time_pre_key_publics(folder()), List{});
  std::filesystem::remove(file());
  EXPECT_EQ(one_time_pre_key_publics(folder()), List{});
  EXPECT_EQ(signed_pre_key_secret(folder()), std::nullopt);
}

// The member names and list texts are what earlier versions wrote, so a key
// store survives an upgrade; the one-time lists are replaced together.
TEST_F(PreKeyStoreTest, WritesTheKnownFormatAndReadsItBack) {
  ASSERT_TRUE(save_pre_keys(folder(), {"5ec", "9ub", {"s1", "s2"}, {"p1", "p2"}}));
  EXPECT_EQ(
      slurp(file()),
      R"({"one_time_pre_key_publics":"[\"p1\",\"p2\"]","one_time_pre_key_secrets":"[\"s1\",\"s2\"]",)"
      R"("signed_pre_key_public":"9ub","signed_pre_key_secret":"5ec"})");
  EXPECT_EQ(signed_pre_key_secret(folder()), "5ec");
  EXPECT_EQ(signed_pre_key_public(folder()), "9ub");

  ASSERT_TRUE(save_one_time_pre_keys(folder(), {"s2"}, {"p2"}));
  EXPECT_EQ(one_time_pre_key_secrets(folder()), std::vector<std::string>{"s2"});
  EXPECT_EQ(one_time_pre_key_publics(folder()), std::vector<std::string>{"p2"});
  EXPECT_EQ(signed_pre_key_secret(folder()), "5ec");
}

}  // namespace
}  // namespace qn
