// The Ed25519 public key (64 lowercase hex) release answers must be signed
// with. Empty when the build trusts no key: then no release is accepted.
//
// It is a build setting compiled into its own small object (from
// release_key.cpp.in), so changing the key rebuilds one file and the tests
// can link a client that trusts a key made for them, without any way for a
// running program to be told another key.
#pragma once

namespace qn {

const char* built_in_release_key();

}  // namespace qn
