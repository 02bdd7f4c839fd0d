/*
 * Feeds parse_message_lists a table of documents and compares the whole result with the expected
 * lists. The cases tell three outcomes apart: text that is not valid JSON gives nullopt, valid
 * JSON of the wrong shape gives no chats or an empty chat, and a bad element inside a chat is
 * dropped while its good neighbours stay. Many cases build input and expected record from the same
 * id, through good() and stored().
 */
#include "storage/messages_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qn {
namespace {

// One well-formed message with id `id`, as JSON text, and as the stored record.
std::string good(const std::string& id) {
  // The id is pasted in as it is, so it must need no JSON escaping. For "a" the text member
  // becomes "ta", which is what stored("a") holds.
  return R"({"id":")" + id + R"(","text":"t)" + id + R"(","timestamp":1,"is_outgoing":true})";
}
StoredMessage stored(const std::string& id) { return StoredMessage{id, "t" + id, 1, true}; }

TEST(ParseMessageLists, ShapesAndRepairs) {
  struct Case {
    const char* label;
    std::string doc;
    // nullopt means the document was refused as a whole; an empty MessageLists means it was read
    // and held no chats.
    std::optional<MessageLists> expected;
  };
  // For repeated names the last value decides even if an earlier one was good: id "a" then 5 drops
  // the element, 5 then "b" keeps it, and chat "d" ends empty because 7 follows its list. Among
  // the timestamps, 9223372036854775808 is one above INT64_MAX and is dropped, as is 1e3, which is
  // a whole number but is written as a floating-point one.
  const Case cases[] = {
      {"empty object", "{}", MessageLists{}},
      {"not an object", "[" + good("a") + "]", MessageLists{}},
      {"scalar document", "\"x\"", MessageLists{}},
      {"not JSON", R"({"c":[]} x)", std::nullopt},
      {"cut short", R"({"c":[)" + good("a"), std::nullopt},
      {"chat value not an array",
       R"({"a":5,"b":{"id":"x","text":"t","timestamp":1,"is_outgoing":true},"c":null})",
       MessageLists{{"a", {}}, {"b", {}}, {"c", {}}}},
      {"elements that are not objects are dropped",
       R"({"c":[[)" + good("x") + R"(],1,null,"s",true,)" + good("a") + "]}",
       MessageLists{{"c", {stored("a")}}}},
      {"unknown members, nested or not, are ignored",
       R"({"c":[{"x":{"y":[1,{"id":5}]},"id":"a","z":[],"text":"ta","timestamp":1,"is_outgoing":true,"w":null}]})",
       MessageLists{{"c", {stored("a")}}}},
      {"known member holding a container drops the element",
       R"({"c":[{"id":["a"],"text":"t","timestamp":1,"is_outgoing":true},)"
       R"({"id":"b","text":{"a":1},"timestamp":1,"is_outgoing":true},)" +
           good("c") + "]}",
       MessageLists{{"c", {stored("c")}}}},
      {"repeated member counts with its last value",
       R"({"c":[{"id":"a","id":5,"text":"t","timestamp":1,"is_outgoing":true},)"
       R"({"id":5,"id":"b","text":"tb","timestamp":"1","timestamp":1,"is_outgoing":true}]})",
       MessageLists{{"c", {stored("b")}}}},
      {"repeated chat key: the last value wins",
       R"({"c":[)" + good("a") + R"(],"d":[)" + good("b") + R"(],"c":[)" + good("c") +
           R"(],"d":7})",
       MessageLists{{"c", {stored("c")}}, {"d", {}}}},
      {"timestamps must be integers that fit 64 signed bits",
       R"({"c":[{"id":"min","text":"","timestamp":-9223372036854775808,"is_outgoing":false},)"
       R"({"id":"over","text":"","timestamp":9223372036854775808,"is_outgoing":false},)"
       R"({"id":"float","text":"","timestamp":1e3,"is_outgoing":false},)"
       R"({"id":"half","text":"","timestamp":1.5,"is_outgoing":false},)"
       R"({"id":"max","text":"","timestamp":9223372036854775807,"is_outgoing":false}]})",
       MessageLists{{"c",
                     {StoredMessage{"min", "", INT64_MIN, false},
                      StoredMessage{"max", "", INT64_MAX, false}}}}},
      {"missing or mistyped members",
       R"({"c":[{"text":"t","timestamp":1,"is_outgoing":true},)"
       R"({"id":"a","timestamp":1,"is_outgoing":true},)"
       R"({"id":"a","text":"t","is_outgoing":true},)"
       R"({"id":"a","text":"t","timestamp":1},)"
       R"({"id":"a","text":"t","timestamp":1,"is_outgoing":1},)"
       R"({"id":"a","text":null,"timestamp":1,"is_outgoing":true},{}]})",
       MessageLists{{"c", {}}}},
      {"escapes and non-ASCII text",
       R"({"k\u00e9":[{"id":"a\"b","text":"\u0001\n\ud83d\ude00\u0436","timestamp":0,"is_outgoing":false}]})",
       MessageLists{{"k\xc3\xa9",
                     {StoredMessage{"a\"b", "\x01\n\xf0\x9f\x98\x80\xd0\xb6", 0, false}}}}},
      {"invalid UTF-8 inside a string", "{\"c\":[{\"id\":\"\xff\"}]}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Comparing the optionals whole covers chat keys, message order and fields in one step, and
    // keeps a refused document distinct from an empty one.
    EXPECT_EQ(parse_message_lists(c.doc), c.expected);
  }
}

}  // namespace
}  // namespace qn
