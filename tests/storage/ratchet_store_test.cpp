/*
 * Checks how session states, ready and fresh marks and per-peer counters travel between
 * app.state.sessions and ratchets.json. Some files are written by hand to see what loading makes
 * of odd values; otherwise one SharedApp is filled through merge_saved, saved with save_all and
 * loaded into a second one over the same folder. merge_saved takes states, ready peers, counters
 * and, if given, fresh peers, in that order. On loading, a key under "states" is enough to make
 * its peer ready.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>
#include <quillnest_crypto.h>

#include "shell/app/app_store.h"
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
  // "max" is 2^64 - 1, the largest value a counter can hold, and "big" is one more. Like the
  // negative, fractional and text values, "big" loads as 0 and keeps its key.
  put(file(), R"({
    "states":{"num":5,"nul":null,"obj":{"a":1},"ok":"{\"x\":1}"},
    "numbers":{"max":18446744073709551615,"neg":-3,"frac":2.5,"text":"4","big":18446744073709551616,"ok":12}
  })");
  SharedApp app(folder(), no_relay());
  // Held in memory before the load: "mem" is not in the file and must survive, while "ok" is in
  // both and the file's 12 must replace 99.
  app.state.sessions.merge_saved({{"mem", "kept"}}, {}, {{"ok", 99}});
  load_stores(app);

  const auto& s = app.state;
  EXPECT_EQ(s.sessions.states(),
            (std::map<std::string, std::string>{
                {"mem", "kept"}, {"num", ""}, {"nul", ""}, {"obj", ""}, {"ok", "{\"x\":1}"}}));
  // "mem" is absent because it was merged with an empty ready list, and loading marks only the
  // peers it finds in the file.
  EXPECT_EQ(s.sessions.ready_peers(), (std::set<std::string>{"num", "nul", "obj", "ok"}));
  EXPECT_EQ(s.sessions.counters(),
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
    SharedApp app(folder(), no_relay());
    load_stores(app);
    EXPECT_TRUE(app.state.sessions.states().empty());
    EXPECT_TRUE(app.state.sessions.ready_peers().empty());
    EXPECT_TRUE(app.state.sessions.counters().empty());
  }
}

TEST_F(RatchetStoreTest, SessionsAreStoredAsTextAndCountersRoundTrip) {
  // Each key gets its own fill byte, so two keys swapped on the way would fail the comparison
  // below.
  crypto::RatchetState state;
  state.root_key = crypto::Bytes(32, 0x11);
  state.sending_chain_key = crypto::Bytes(32, 0x22);
  state.receiving_ratchet_pub = crypto::Bytes(32, 0x33);
  state.next_sending_index = 7;
  // The largest index would come back changed if it passed through a double on the way.
  state.next_receiving_index = std::numeric_limits<std::uint64_t>::max();
  state.skipped_keys[3] = crypto::Bytes(32, 0x44);
  const std::string session = crypto::ratchet_state_to_json(state);

  SharedApp app(folder(), no_relay());
  app.state.sessions.merge_saved({{"peer", session}}, {"peer"},
                                 {{"peer", std::numeric_limits<std::uint64_t>::max()}, {"other", 0}});
  ASSERT_TRUE(save_all(app));

  // The session is a string member that parses on its own as the session record.
  const json doc = json::parse(slurp(file()));
  ASSERT_TRUE(doc["states"]["peer"].is_string());
  const auto parsed = crypto::ratchet_state_from_json(doc["states"]["peer"].get<std::string>());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value(), state);
  // Searched in the raw text to pin the exact digits and the key order, "other" before "peer".
  EXPECT_NE(slurp(file()).find("\"other\":0,\"peer\":18446744073709551615}"), std::string::npos);

  SharedApp loaded(folder(), no_relay());
  load_stores(loaded);
  EXPECT_EQ(loaded.state.sessions.states().at("peer"), session);  // byte for byte
  EXPECT_EQ(loaded.state.sessions.counters(), app.state.sessions.counters());
  // "other" has a counter but no state, so it does not become ready.
  EXPECT_EQ(loaded.state.sessions.ready_peers(), std::set<std::string>{"peer"});
}

// The list of fresh sessions is written only when there is one, so a file
// without it (every older file) keeps its form and loads with none fresh.
TEST_F(RatchetStoreTest, FreshSessionsRoundTripAndOlderFilesHaveNone) {
  SharedApp app(folder(), no_relay());
  // Both peers are ready, but only "new" is in the fourth argument, the fresh ones.
  app.state.sessions.merge_saved({{"old", "{}"}, {"new", "{}"}}, {"old", "new"}, {}, {"new"});
  ASSERT_TRUE(save_all(app));
  EXPECT_EQ(json::parse(slurp(file()))["fresh"], json::array({"new"}));
  SharedApp loaded(folder(), no_relay());
  load_stores(loaded);
  EXPECT_EQ(loaded.state.sessions.fresh_peers(), std::set<std::string>{"new"});

  // Entries of "fresh" that are not texts are passed over, so "old" loads as ready but not fresh.
  put(file(), R"({"numbers":{},"states":{"old":"{}"},"fresh":[7,null]})");
  SharedApp older(folder(), no_relay());
  load_stores(older);
  EXPECT_TRUE(older.state.sessions.ready("old"));
  EXPECT_FALSE(older.state.sessions.fresh("old"));
  // An empty merge adds nothing, so the save below finds no fresh session and leaves the member
  // out.
  older.state.sessions.merge_saved({}, {}, {}, {});
  ASSERT_TRUE(save_all(older));
  EXPECT_FALSE(json::parse(slurp(file())).contains("fresh"));
}

}  // namespace
}  // namespace qn
