#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_string.h"

namespace qn {
namespace {

// Files and relayed envelopes written by hand must read exactly as the JSON
// library writes the same text, whichever of the two wrote them.
TEST(JsonString, WritesWhatTheJsonLibraryWrites) {
  std::string every_control;
  for (char c = 0; c < 0x20; ++c) every_control += c;
  const std::string cases[] = {
      "",
      "plain text",
      every_control,
      "quote \" backslash \\ slash / DEL \x7f",
      "\xd0\xbc\xd0\xb8\xd1\x80 \xe2\x80\xae \xf0\x9f\x94\x92",  // Cyrillic, RLO, emoji
      std::string("nul \0 inside", 12),
      "\"\\\"\\",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(nlohmann::json(text).dump());
    std::string out = "prefix:";
    append_json_string(out, text);
    EXPECT_EQ(out, "prefix:" + nlohmann::json(text).dump(-1, ' ', /*ensure_ascii=*/false));
    EXPECT_EQ(nlohmann::json::parse(out.substr(7)).get<std::string>(), text);
  }
}

}  // namespace
}  // namespace qn
