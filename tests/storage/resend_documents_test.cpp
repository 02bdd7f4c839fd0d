// resend.json: what waits to be sent again survives a restart, sealed copy
// included, and a damaged entry costs only itself.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storage/resend_documents.h"

namespace qn {
namespace {

TEST(ResendDocuments, ASealedCopyIsKeptUntilPostedAndDamageCostsOnlyItsEntry) {
  ResendBook book;
  book.to_send.push_back({"peer-a", "id-1", "first", 10, true,
                          nlohmann::json{{"to", "peer-a"}, {"message_id", "new-1"}}});
  book.to_send.push_back({"peer-a", "id-2", "second", 20, false, std::nullopt});
  book.to_report["in-1"] = "sender-b";
  book.built["peer-a"] = 15;
  const nlohmann::json saved = resend_to_json(book);
  const ResendBook read = resend_from_json(nlohmann::json::parse(saved.dump()));
  EXPECT_EQ(read.to_send, book.to_send);
  EXPECT_EQ(read.to_report, book.to_report);
  EXPECT_EQ(read.built, book.built);

  nlohmann::json damaged = saved;
  damaged["to_send"][0]["envelope"] = "not an envelope";  // the text still goes, sealed anew
  damaged["to_send"][1]["text"] = 7;                      // nothing to send: dropped
  const ResendBook kept = resend_from_json(damaged);
  ASSERT_EQ(kept.to_send.size(), 1u);
  EXPECT_EQ(kept.to_send[0].id, "id-1");
  EXPECT_FALSE(kept.to_send[0].envelope.has_value());
}

}  // namespace
}  // namespace qn
