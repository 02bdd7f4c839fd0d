#include <gtest/gtest.h>

#include <string>

#include "session/handshake_role.h"

namespace qn {
namespace {

TEST(HandshakeRole, TheLowerKeyInitiatesComparedAsUnsignedBytes) {
  struct Case {
    const char* name;
    std::string own;
    std::string peer;
    HandshakeRole role;
  } cases[] = {
      {"lower", "0a1b", "0a1c", HandshakeRole::Initiator},
      {"higher", "0a1c", "0a1b", HandshakeRole::Responder},
      {"prefix of the other", "0a1", "0a1b", HandshakeRole::Initiator},
      {"empty own key", "", "00", HandshakeRole::Initiator},
      // A signed-char comparison would put 0x80 below 'a'.
      {"byte above 0x7f", "a", "\x80", HandshakeRole::Initiator},
      {"same key", "0a1b", "0a1b", HandshakeRole::Responder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handshake_role(c.own, c.peer), c.role);
    if (c.own != c.peer) {
      // The partner, applying the same rule, takes the other role.
      EXPECT_NE(handshake_role(c.peer, c.own), c.role);
    }
  }
}

}  // namespace
}  // namespace qn
