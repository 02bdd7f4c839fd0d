#include "relay_client/transport_hint.h"

namespace qn {

std::string with_transport_hint(const std::string& error, bool tls) {
  // What OpenSSL reports when the first bytes back are not a TLS record: the
  // plain HTTP answer of a relay without TLS.
  const bool plain_answer = error.find("wrong version number") != std::string::npos ||
                            error.find("WRONG_VERSION_NUMBER") != std::string::npos;
  if (!tls || !plain_answer) return error;
  return error +
         " — the relay answered without TLS; for a plain relay set RELAY_TLS=0 "
         "(or tls = off in the settings file)";
}

}  // namespace qn
