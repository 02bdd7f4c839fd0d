#include "relay_client/system_trust.h"

#include <openssl/err.h>

namespace qn {

std::string add_system_trust(SSL_CTX* ctx) {
  // The distribution's certificate folder and bundle.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return text;
  }
  return {};
}

// The configuration file OpenSSL reads here is the system administrator's.
void prepare_tls_library() {}

}  // namespace qn
