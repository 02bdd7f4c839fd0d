#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/chat_store.h"
#include "storage/data_dir.h"
#include "storage_fixture.h"

namespace qn {
namespace {

using nlohmann::json;
using testing::put;
using testing::slurp;

class RatchetStoreTest : public testing::StorageTest {
 protected:
  std::filesystem::path file() { return data_dir() / "ratchets.json"; }
};

TEST_F(RatchetStoreTest, EveryStateKeyBecomesReadyAndBadCountersLoadAsZero) {
  put(file(), R"({
    "states":{"num":5,"nul":null,"obj":{"a":1},"ok":"{\"x\":1}"},
    "numbers":{"max":18446744073709551615,"neg":-3,"frac":2.5,"text":"4","big":18446744073709551616,"ok":12}
  })");
  SharedApp app;
  app.state.ratchet_states["mem"] = "kept";
  app.state.message_numbers["ok"] = 99;
  load_stores(app);

  const auto& s = app.state;
  EXPECT_EQ(s.ratchet_states,
            (std::map<std::string, std::string>{
                {"mem", "kept"}, {"num", ""}, {"nul", ""}, {"obj", ""}, {"ok", "{\"x\":1}"}}));
  EXPECT_EQ(s.ratchet_ready, (std::set<std::string>{"num", "nul", "obj", "ok"}));
  EXPECT_EQ(s.message_numbers,
            (std::map<std::string, std::uint64_t>{{"big", 0},
                                                  {"frac", 0},
                                                  {"max", std::numeric_limits<std::uint64_t>::max()},
                                                  {"neg", 0},
                                                  {"ok", 12},
                                                  {"text", 0}}));
}

TEST_F(RatchetStoreTest, WrongShapesAddNothing) {
  for (const char* doc : {R"([1,2])", R"({"states":[1],"numbers":"x"})", R"({})"}) {
    SCOPED_TRACE(doc);
    put(file(), doc);
    SharedApp app;
    load_stores(app);
    EXPECT_TRUE(app.state.ratchet_states.empty());
    EXPECT_TRUE(app.state.ratchet_ready.empty());
    EXPECT_TRUE(app.state.message_numbers.empty());
  }
}

TEST_F(RatchetStoreTest, SessionsAreStoredAsTextAndCountersRoundTrip) {
  // The session text keeps its own member order; it must come back byte for byte.
  const std::string session = R"({"dh_pair":{"public":"ab","secret":"cd"},"chain":null,"n":7})";
  SharedApp app;
  app.state.ratchet_states["peer"] = session;
  app.state.ratchet_ready.insert("peer");
  app.state.message_numbers["peer"] = std::numeric_limits<std::uint64_t>::max();
  app.state.message_numbers["other"] = 0;
  save_all(app);

  const json doc = json::parse(slurp(file()));
  ASSERT_TRUE(doc["states"]["peer"].is_string());
  EXPECT_EQ(json::parse(doc["states"]["peer"].get<std::string>()), json::parse(session));

  SharedApp loaded;
  load_stores(loaded);
  EXPECT_EQ(loaded.state.ratchet_states.at("peer"), session);
  EXPECT_EQ(loaded.state.message_numbers, app.state.message_numbers);
  EXPECT_EQ(loaded.state.ratchet_ready, std::set<std::string>{"peer"});
}

}  // namespace
}  // namespace qn
