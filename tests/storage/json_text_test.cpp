// Repairing text that is not UTF-8 by the rule the stores are saved with.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "storage/json_text.h"

namespace qn {
namespace {

TEST(Utf8Repaired, ReplacesBadBytesAsASaveDoes) {
  const std::string fffd = "\uFFFD";
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"valid text is kept", "ok ✓ 👋 Привет", "ok ✓ 👋 Привет"},
      {"a lone bad byte", "a\xff" "b", "a" + fffd + "b"},
      {"a cut sequence before text is one replacement", "\xe2\x82ok", fffd + "ok"},
      {"a cut sequence at the end", "ok\xe2\x82", "ok" + fffd},
      {"a cut four-byte sequence", "\xf0\x9f\x98!", fffd + "!"},
      {"an overlong form: each byte", "\xc0\xaf", fffd + fffd},
      {"a surrogate half", "\xed\xa0\x80", fffd + fffd + fffd},
  };
  for (const Case& c : cases) {
    const std::string repaired = utf8_repaired(c.in);
    EXPECT_EQ(repaired, c.want) << c.what;
    // What a save writes reads back as exactly the repaired text.
    EXPECT_EQ(nlohmann::json::parse(dump_json(nlohmann::json(c.in))).get<std::string>(), repaired)
        << c.what;
  }
}

}  // namespace
}  // namespace qn
