// The TLS tests' certificates, made by the one script all tests share.
#pragma once

#include <string>

namespace qn::test {

// Writes ca.pem, server.pem and server.key (for "localhost") into `folder`;
// returns openssl's log when that failed, nothing otherwise.
std::string make_test_ca(const std::string& folder);

}  // namespace qn::test
