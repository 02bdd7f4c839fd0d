// A transport failure in the words of the TLS library says nothing to a user
// whose relay simply does not speak TLS; such a failure gets a hint on what to
// change.
#pragma once

#include <string>

namespace qn {

// `error` as it is, or with a hint appended when a TLS connection failed the
// way one to a plain HTTP server does.
std::string with_transport_hint(const std::string& error, bool tls);

}  // namespace qn
