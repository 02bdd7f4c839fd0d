// The machine's trusted certificate authorities, added to an OpenSSL context
// (the push channel's TLS; the HTTP client finds them by itself).
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace qn {

// Empty on success, else why the store could not be read.
std::string add_system_trust(SSL_CTX* ctx);

// Called once at the start of main(), before any other use of OpenSSL.
void prepare_tls_library();

}  // namespace qn
