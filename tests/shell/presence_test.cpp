/*
 * Checks the presence text for one user against a table of relay answers. An answer passes through
 * read_presence and then presence_line, so both are tested together: a missing entry gives the "No
 * presence info" text, while a malformed one still gives an offline line with "unknown" in the
 * gaps.
 */
#include <gtest/gtest.h>

#include "shell/commands/presence_line.h"
#include "relay_client/relay_answers.h"

namespace qn {
namespace {

using nlohmann::json;

TEST(PresenceLine, ReadsOnlyWhatTheAnswerReallySays) {
  const std::string id = "0123456789abcdef";
  const std::string none =
      "No presence info for 0123456789abcdef (never connected, or relay unreachable).\n";
  struct Case {
    const char* what;
    std::optional<json> answer;
    std::string expected;
  };
  const Case cases[] = {
      {"request failed", std::nullopt, none},
      {"answer not an object", json::array({id}), none},
      {"no member for the id", json{{"fedcba9876543210", {{"online", true}}}}, none},
      {"online with platform and version",
       json{{id, {{"online", true}, {"platform", "CLI_LINUX"}, {"version", "beta_0.11.0_1"}}}},
       id + ": online (CLI_LINUX vbeta_0.11.0_1)\n"},
      {"platform and version missing", json{{id, {{"online", false}}}},
       id + ": offline (unknown vunknown)\n"},
      {"online as a text is not online, numbers are not names",
       json{{id, {{"online", "true"}, {"platform", 7}, {"version", nullptr}}}},
       id + ": offline (unknown vunknown)\n"},
      {"entry not an object", json{{id, 1}}, id + ": offline (unknown vunknown)\n"},
  };
  // Without an answer there is no JSON to read, so presence_line gets nullopt directly.
  for (const Case& c : cases)
    EXPECT_EQ(presence_line(id, c.answer ? read_presence(*c.answer, id) : std::nullopt), c.expected)
        << c.what;
}

}  // namespace
}  // namespace qn
