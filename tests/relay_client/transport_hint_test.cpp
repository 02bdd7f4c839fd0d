// The hint a failed connection gets when the relay answered without TLS.
#include "relay_client/transport_hint.h"

#include <gtest/gtest.h>

#include <string>

namespace qn {
namespace {

// Runs a table of error texts through the function and expects the hint only when TLS was on and
// the text reports a wrong version number, whether spelled with spaces or in capitals with
// underscores. Any other text, even an empty one, comes back unchanged.
TEST(TransportHint, OnlyATlsConnectionAnsweredInPlainTextGetsTheHint) {
  const std::string hint =
      " — the relay answered without TLS; for a plain relay set RELAY_TLS=0 "
      "(or tls = off in the settings file)";
  struct Case {
    const char* error;
    bool tls;
    bool hinted;
  } cases[] = {
      {"error:0A00010B:SSL routines::wrong version number", true, true},
      {"SSL routines:ssl3_get_record:WRONG_VERSION_NUMBER", true, true},
      {"error:0A00010B:SSL routines::wrong version number", false, false},
      {"Connection refused", true, false},
      {"", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(with_transport_hint(c.error, c.tls), c.hinted ? c.error + hint : c.error);
  }
}

}  // namespace
}  // namespace qn
