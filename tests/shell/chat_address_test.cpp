// Which chat a typed word names: id, hex prefix of id or key, or name.
#include <gtest/gtest.h>

#include "shell/app/chat_address.h"

namespace qn {
namespace {

const std::map<std::string, ChatEntry> kChats = {
    {"a1b2c3d4e5f60718", {"Alice", "a1b2c3d4e5f60718" + std::string(48, '1'), "", 0}},
    {"a1b2ffff00001111", {"Bob", "a1b2ffff00001111" + std::string(48, '2'), "", 0}},
    {"cdb01aa500000000", {"bob", "cdb01aa500000000" + std::string(48, '3'), "", 0}},
    {"9999888877776666", {"Émile", "9999888877776666fedc" + std::string(44, '4'), "", 0}},
    {"beef000000000000", {"cafe", "beef000000000000" + std::string(48, '5'), "", 0}},
    {"cafe000000000000", {"Carol", "cafe000000000000" + std::string(48, '6'), "", 0}},
};

TEST(ResolveChat, IdPrefixKeyPrefixAndName) {
  using K = ChatAddress::Kind;
  struct Case {
    const char* typed;
    K kind;
    const char* id;  // the chat found, or empty
    std::vector<std::string> candidates;
  } cases[] = {
      {"a1b2c3d4e5f60718", K::Found, "a1b2c3d4e5f60718", {}},
      {"a1b2c3", K::Found, "a1b2c3d4e5f60718", {}},
      {"A1B2C3", K::Found, "a1b2c3d4e5f60718", {}},            // hex in capitals
      {"cdb0", K::Found, "cdb01aa500000000", {}},
      {"9999888877776666fedc", K::Found, "9999888877776666", {}},  // beyond the id: the key
      {"alice", K::Found, "a1b2c3d4e5f60718", {}},
      {"ÉMILE", K::Found, "9999888877776666", {}},              // case folded beyond ASCII
      {"a1b2", K::Ambiguous, "", {"a1b2c3d4e5f60718", "a1b2ffff00001111"}},
      {"BOB", K::Ambiguous, "", {"a1b2ffff00001111", "cdb01aa500000000"}},
      {"cafe", K::Ambiguous, "", {"beef000000000000", "cafe000000000000"}},  // name vs prefix
      {"a1b", K::NotFound, "", {}},                             // too short to be a prefix
      {"Ali", K::NotFound, "", {}},                             // names match whole
      {"0000", K::NotFound, "", {}},
      {"", K::NotFound, "", {}},
  };
  for (const Case& c : cases) {
    const ChatAddress got = resolve_chat(kChats, c.typed);
    EXPECT_EQ(got.kind, c.kind) << c.typed;
    EXPECT_EQ(got.chat_id, c.id) << c.typed;
    std::vector<std::string> ids;
    for (const ChatCandidate& candidate : got.candidates) ids.push_back(candidate.chat_id);
    EXPECT_EQ(ids, c.candidates) << c.typed;
  }
}

TEST(ResolveChat, AmbiguityLinesShowEveryCandidateFiltered) {
  const std::string text =
      ambiguity_lines("b\x1b[2J", {{"a1b2ffff00001111", "Bob"}, {"cdb01aa500000000", "b\x1b"}});
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_NE(text.find("  a1b2ffff00001111  Bob\n"), std::string::npos);
  EXPECT_NE(text.find("  cdb01aa500000000  "), std::string::npos);
}

}  // namespace
}  // namespace qn
