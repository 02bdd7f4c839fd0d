#!/bin/sh
# Makes a throw-away CA and a server certificate it signed for "localhost" in
# the given folder, for the TLS tests: ca.pem (the file a client is told to
# trust), server.pem and server.key (for the TLS-terminating proxy). P-256
# keys, valid for two days. openssl's own output goes to openssl.log there.
set -eu
dir=${1:?usage: make_test_ca.sh FOLDER}
cd "$dir"

cat >ca.cnf <<'CONF'
[req]
distinguished_name = dn
x509_extensions = ca_ext
prompt = no
[dn]
CN = QuillNest Test CA
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
CONF
cat >leaf.ext <<'CONF'
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
CONF

ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
{
  openssl req -x509 $ec -days 2 -config ca.cnf -keyout ca.key -out ca.pem
  openssl req $ec -subj /CN=localhost -keyout server.key -out server.csr
  openssl x509 -req -days 2 -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
    -extfile leaf.ext -out server.pem
} >>openssl.log 2>&1
