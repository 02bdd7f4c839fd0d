// The notices nodes exchange over the bus: what one node writes the others read
// back exactly, and anything else on the channel is refused, not half-read.
#include <gtest/gtest.h>

#include "cluster/cluster_fanout.h"

namespace qn::relay {
namespace {

const std::string kAlice = "0123456789abcdef";
const std::string kBob = "fedcba9876543210";

TEST(BusNotice, EveryKindReadsBackAsWritten) {
  const BusNotice notices[] = {
      {"node1", BusNotice::Kind::Stored, kBob, 42, {}, {}},
      {"node1", BusNotice::Kind::Acknowledged, kBob, 9'007'199'254'740'993, {}, {}},
      // A message id is the client's text: spaces included.
      {"node2", BusNotice::Kind::Receipt, kAlice, 0, kBob, "id with  spaces "},
  };
  for (const auto& n : notices) {
    auto back = decode_notice(encode_notice(n));
    ASSERT_TRUE(back) << encode_notice(n);
    EXPECT_EQ(back->node, n.node);
    EXPECT_EQ(back->kind, n.kind);
    EXPECT_EQ(back->user, n.user);
    EXPECT_EQ(back->seq, n.seq);
    EXPECT_EQ(back->recipient, n.recipient);
    EXPECT_EQ(back->message_id, n.message_id);
  }
}

TEST(BusNotice, MalformedNoticesAreRefused) {
  const std::string bad[] = {
      "",
      "node1",
      "node1 s",
      "node1 s " + kBob,
      "node1 s " + kBob + " ",
      "node1 s " + kBob + " 0",
      "node1 s " + kBob + " -4",
      "node1 s " + kBob + " 12x",
      "node1 s " + kBob + " 99999999999999999999",
      "node1 s BOB-IS-NOT-HEX 12",
      "node1 a " + kBob.substr(1) + " 12",
      "node1 x " + kBob + " 12",
      "node1 ss " + kBob + " 12",
      " s " + kBob + " 12",
      "node1 r " + kAlice + " " + kBob,
      "node1 r " + kAlice + " " + kBob + " ",
      "node1 r " + kAlice + " not-a-user-id m1",
      "node1 r sender with spaces " + kBob + " m1",
  };
  for (const auto& text : bad) EXPECT_FALSE(decode_notice(text)) << '"' << text << '"';
}

}  // namespace
}  // namespace qn::relay
