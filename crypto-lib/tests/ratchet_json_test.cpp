/*
 * Pins down the JSON form of ratchet states and messages in both directions. Writing is compared
 * with exact text, so member order, null for absent keys and escapes are part of the format.
 * Reading is tested with a table of accepted and refused documents, where a refusal must be a
 * Serialization error. Values that pass through both directions must come back equal to the
 * original.
 */
#include "test_support.h"

namespace qn::crypto::test {
namespace {

// Mixes present and absent optional keys, so that the round trip would notice one turning into the
// other. The fields left unset here must be written as null.
RatchetState sample_state() {
  RatchetState s;
  s.root_key = Bytes(32, 0xAA);
  // A present key made of zeros must stay distinct from an absent one.
  s.receiving_chain_key = Bytes(32, 0);
  s.sending_ratchet_priv = Bytes{1, 2, 3};
  s.next_sending_index = 7;
  // The largest 64-bit unsigned value. A reader that went through double or a signed integer could
  // not return it exactly.
  s.next_receiving_index = 18446744073709551615ull;
  // The indexes have one, two and six digits, because JSON member names are strings and must be
  // turned back into numbers.
  s.skipped_keys[3] = Bytes(32, 3);
  s.skipped_keys[17] = Bytes(32, 17);
  s.skipped_keys[100000] = Bytes(32, 255);
  return s;
}

TEST(RatchetStateJson, RoundTripsEveryField) {
  RatchetState s = sample_state();
  std::string text = ratchet_state_to_json(s);
  // Byte arrays are written as decimal numbers: 0xAA is 170, so the first 14 characters end with
  // the 1 of 170.
  EXPECT_EQ(text.substr(0, 14), "{\"root_key\":[1");
  EXPECT_NE(text.find(",\"sending_chain_key\":null,\"receiving_chain_key\":[0,0,"), std::string::npos);
  EXPECT_NE(text.find("\"next_receiving_index\":18446744073709551615,"), std::string::npos);
  auto back = ratchet_state_from_json(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back.value(), s);
  // A default state is written with all its members: byte arrays as [], absent keys as null and
  // counters as 0.
  RatchetState empty;
  EXPECT_EQ(ratchet_state_to_json(empty),
            "{\"root_key\":[],\"sending_chain_key\":null,\"receiving_chain_key\":null,"
            "\"sending_ratchet_pub\":null,\"sending_ratchet_priv\":null,\"receiving_ratchet_pub\":null,"
            "\"next_sending_index\":0,\"next_receiving_index\":0,\"skipped_keys\":{}}");
}

TEST(RatchetStateJson, ReadingRules) {
  // The four required members without the outer braces, so that a case can append further members
  // before closing the object.
  const std::string base = R"("root_key":[1,2],"next_sending_index":1,"next_receiving_index":2,"skipped_keys":{"5":[9]})";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{" + base + "}", true},
      {" {\n" + base + R"(, "future_member": {"a":[1,{"b":null}]}, "other": -1.5 } )", true},
      {"{" + base + R"(,"sending_chain_key":null,"receiving_ratchet_pub":[3])" + "}", true},
      {R"({"next_sending_index":1,"next_receiving_index":2,"skipped_keys":{}})", false},  // no root_key
      {R"({"root_key":[1],"next_receiving_index":2,"skipped_keys":{}})", false},
      {R"({"root_key":[1],"next_sending_index":1,"skipped_keys":{}})", false},
      {R"({"root_key":[1],"next_sending_index":1,"next_receiving_index":2})", false},
      {"{" + base + R"(,"root_key":[1,2])" + "}", false},                        // given twice
      {"{" + base + R"(,"x":1,"x":2)" + "}", false},                                // unknown, twice
      {R"({"root_key":[1],"next_sending_index":1,"next_receiving_index":2,"skipped_keys":{"5":[1],"5":[2]}})", false},
      {R"({"root_key":[1],"next_sending_index":1,"next_receiving_index":2,"skipped_keys":{"5":[1],"05":[2]}})", false},
      {R"({"root_key":[256],"next_sending_index":1,"next_receiving_index":2,"skipped_keys":{}})", false},
      {R"({"root_key":[-1],"next_sending_index":1,"next_receiving_index":2,"skipped_keys":{}})", false},
      {R"({"root_key":null,"next_sending_index":1,"next_receiving_index":2,"skipped_keys":{}})", false},
      {R"({"root_key":"0102","next_sending_index":1,"next_receiving_index":2,"skipped_keys":{}})", false},
      {R"({"root_key":[1],"sending_chain_key":[[1]],"next_sending_index":1,"next_receiving_index":2,"skipped_keys":{}})", false},
      {R"({"root_key":[1],"next_sending_index":-1,"next_receiving_index":2,"skipped_keys":{}})", false},
      {R"({"root_key":[1],"next_sending_index":1.0,"next_receiving_index":2,"skipped_keys":{}})", false},
      {R"({"root_key":[1],"next_sending_index":1,"next_receiving_index":2,"skipped_keys":{"x":[1]}})", false},
      {R"({"root_key":[1],"next_sending_index":1,"next_receiving_index":2,"skipped_keys":{"18446744073709551616":[1]}})", false},
      {R"({"root_key":[1],"next_sending_index":1,"next_receiving_index":2,"skipped_keys":{"5":3}})", false},
      {R"({"root_key":[1],"next_sending_index":1,"next_receiving_index":2,"skipped_keys":[]})", false},
      {R"({ "root_key" : [ 1 ,2 ] , "next_sending_index":1,"next_receiving_index":2,"skipped_keys":{ "5" : [ ] } })", true},
      {"{" + base + R"(,"note":"a\"b\u00e9\ud83d\ude00 \/")" + "}", true},
      {"{" + base + R"(,"\u0072oot_key":[1])" + "}", false},   // same name, escaped
      {"{" + base + R"(,"note":"\ud800")" + "}", false},      // lone surrogate
      {"{" + base + ",\"note\":\"\xff\"}", false},              // not UTF-8
      {"{" + base + ",\"note\":\"a\nb\"}", false},              // raw control character
      {R"({"root_key":[01],"next_sending_index":1,"next_receiving_index":2,"skipped_keys":{}})", false},
      {R"({"root_key":[1.5],"next_sending_index":1,"next_receiving_index":2,"skipped_keys":{}})", false},
      {R"({"root_key":[1],"next_sending_index":18446744073709551616,"next_receiving_index":2,"skipped_keys":{}})", false},
      {"{" + base + ",\"deep\":" + std::string(50, '[') + std::string(50, ']') + "}", true},
      {"{" + base + ",\"deep\":" + std::string(5000, '[') + std::string(5000, ']') + "}", false},
      {"{" + base + ",\"x\":tru}", false},
      {"[]", false},
      {"{" + base + "} trailing", false},
      {"{" + base, false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = ratchet_state_from_json(c.text);
    // The text is cut to 160 characters because the deep nesting case alone is longer than 10000.
    EXPECT_EQ(r.ok(), c.ok) << c.text.substr(0, 160);
    if (!r.ok()) {
      // Syntax errors, missing members and values out of range all share one error kind, so
      // callers cannot tell them apart by kind.
      EXPECT_EQ(r.error().kind(), CryptoError::Kind::Serialization) << c.text.substr(0, 160);
    }
  }
  // The table checks acceptance alone, so one accepted document is also read field by field.
  auto read = ratchet_state_from_json("{" + base + R"(,"receiving_ratchet_pub":[3]})");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read.value().sending_chain_key);  // missing means null
  EXPECT_EQ(read.value().receiving_ratchet_pub, Bytes{3});
  // The member name "5" has become the number 5, the message index used for the lookup.
  EXPECT_EQ(read.value().skipped_keys.at(5), Bytes{9});
  EXPECT_EQ(read.value().next_receiving_index, 2u);
}

TEST(RatchetMessageJson, RoundTripAndRequiredFields) {
  // The associated data here is not hex, which shows that the JSON layer carries these fields as
  // plain strings. It combines a quote, a newline, a control character and a non-ASCII letter.
  RatchetMessage m{"id-1", "", 42, "00ff", "0102", "\"quoted\"\n\x01 é"};
  std::string text = ratchet_message_to_json(m);
  EXPECT_EQ(text,
            "{\"id\":\"id-1\",\"header_key\":\"\",\"chain_index\":42,\"ciphertext\":\"00ff\","
            "\"nonce\":\"0102\",\"associated_data\":\"\\\"quoted\\\"\\n\\u0001 é\"}");
  auto back = ratchet_message_from_json(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back.value(), m);

  // In order: no id, no chain_index, the index as a string, id given twice, and id as a number.
  // Unlike the optional keys of a state, these message members have no default.
  const char* bad[] = {
      R"({"header_key":"","chain_index":0,"ciphertext":"","nonce":"","associated_data":""})",
      R"({"id":"a","header_key":"","ciphertext":"","nonce":"","associated_data":""})",
      R"({"id":"a","header_key":"","chain_index":"0","ciphertext":"","nonce":"","associated_data":""})",
      R"({"id":"a","id":"b","header_key":"","chain_index":0,"ciphertext":"","nonce":"","associated_data":""})",
      R"({"id":1,"header_key":"","chain_index":0,"ciphertext":"","nonce":"","associated_data":""})",
  };
  for (const char* t : bad) {
    auto r = ratchet_message_from_json(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().kind(), CryptoError::Kind::Serialization);
  }
}

}  // namespace
}  // namespace qn::crypto::test
