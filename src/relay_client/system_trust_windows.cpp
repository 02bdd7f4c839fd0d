#include "relay_client/system_trust.h"

#include <windows.h>
#include <wincrypt.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

namespace qn {

std::string add_system_trust(SSL_CTX* ctx) {
  // OpenSSL's default paths name no folder on Windows: the trusted roots live
  // in the system's certificate store, copied here one by one.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) {
    return "cannot open the system certificate store (Windows error " +
           std::to_string(GetLastError()) + ")";
  }
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    // A certificate OpenSSL cannot parse is one it could not have used anyway.
    if (X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
      X509_STORE_add_cert(store, x509);  // fails only for a duplicate
      X509_free(x509);
    }
  }
  CertCloseStore(roots, 0);
  return {};
}

void prepare_tls_library() {
  // The configuration folder compiled into the static library names a folder
  // of the build machine, which on a Windows drive anyone may be able to
  // create: a configuration file there would be read by this program. The
  // program configures OpenSSL in code and reads no file at all.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace qn
