// Certificates made at test time by the openssl command-line tool.
#pragma once

#include <string>

namespace kyt::test {

// Writes a self-signed certificate for "localhost" with its private key (P-256, both PEM) into
// `path`; false when the openssl tool failed.
bool make_self_signed_pem(const std::string &path);

// A small certificate authority and the certificates of its peers, all P-256 and PEM, made in
// `dir`. Files that hold a certificate and its key together are what a TLS context is built from;
// the others are what peers (openssl s_server, s_client, x509) are given.
struct TestPki {
  static constexpr const char *kPassphrase = "pass phrase 1";

  std::string ca;           // the CA's certificate
  std::string server;       // certificate for "localhost" and 127.0.0.1, signed by the CA, and key
  std::string server_cert;  // the same certificate alone
  std::string server_key;   // its key alone
  std::string server_locked;  // the server certificate and its key encrypted with kPassphrase
  std::string client;         // a client certificate (CN "client") signed by the CA, and its key
  std::string client_cert;    // the same certificate alone
  std::string client_key;     // its key alone
  std::string cert_only;      // the server certificate without any key
  std::string other_ca;       // a second CA's certificate
  std::string other_client;   // a client certificate signed by the second CA, and its key
  std::string other_client_cert;
  std::string other_client_key;
};

// Fills `pki` with files in `dir`; false when the openssl tool failed.
bool make_test_pki(const std::string &dir, TestPki *pki);

// One test PKI per test program, made at first use in a temporary directory that goes, keys and
// all, when the program ends. A failure of the openssl tool fails the calling test.
const TestPki &shared_test_pki();

}  // namespace kyt::test
