/*
 * Runs the openssl command-line tool to make P-256 keys and two-day certificates, taking exit
 * status 0 as success. One path makes a single self-signed PEM. The other builds two CAs, signs
 * leaf certificates with them and joins certificate and key into PEM files, handing out paths only
 * once every step has worked. The shared accessor does this once per program and keeps the result
 * in function statics.
 */
#include "support/tlscert.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace kyt::test {

namespace {

// Takes `args` by value, since the program name is inserted in front; callers pass the subcommand
// first.
bool openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  return run_process(args).status == 0;
}

// `-nodes` leaves the key unencrypted, so openssl never stops to prompt for a passphrase.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                          "-nodes"};

// Self-signed through `-x509`. The outputs <base>.key and <base>.crt are the names make_leaf
// derives from its `ca_base`.
bool make_ca(const std::string &base, const std::string &name) {
  std::vector<std::string> args = {"req", "-x509"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  args.insert(args.end(), {"-days", "2", "-subj", "/CN=" + name, "-keyout", base + ".key", "-out",
                           base + ".crt"});
  return openssl(args);
}

// A certificate for `cn` signed by the CA at `ca_base`, with the extensions in `ext`; writes
// <base>.crt, <base>.key and <base>.pem (both together).
bool make_leaf(const std::string &base, const std::string &cn, const std::string &ca_base,
               const std::string &ext) {
  std::vector<std::string> args = {"req", "-new"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  args.insert(args.end(), {"-subj", "/CN=" + cn, "-keyout", base + ".key", "-out", base + ".csr"});
  // Must be on disk before the signing command below, which reads it through `-extfile`.
  write_file(base + ".ext", ext);
  if (!openssl(args) || !openssl({"x509", "-req", "-in", base + ".csr", "-CA", ca_base + ".crt",
                                  "-CAkey", ca_base + ".key", "-CAcreateserial", "-days", "2",
                                  "-out", base + ".crt", "-extfile", base + ".ext"})) {
    return false;
  }
  write_file(base + ".pem", read_file(base + ".crt") + read_file(base + ".key"));
  return true;
}

}  // namespace

bool make_self_signed_pem(const std::string &path) {
  const std::string key = path + ".key";
  const std::string cert = path + ".crt";
  const ProcessResult r = run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
                                       "/CN=localhost", "-keyout", key, "-out", cert});
  if (r.status != 0) return false;
  write_file(path, read_file(cert) + read_file(key));
  return true;
}

bool make_test_pki(const std::string &dir, TestPki *pki) {
  const std::string ca = dir + "/ca", other = dir + "/other-ca";
  const std::string server = dir + "/server", client = dir + "/client";
  const std::string other_client = dir + "/other-client";
  // The chain stops at the first failure and its order matters: a CA exists before the leaves it
  // signs, and server.key before its encrypted copy.
  if (!make_ca(ca, "Test CA") || !make_ca(other, "Other CA") ||
      !make_leaf(server, "localhost", ca,
                 "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n") ||
      !make_leaf(client, "client", ca, "extendedKeyUsage=clientAuth\n") ||
      !make_leaf(other_client, "other client", other, "extendedKeyUsage=clientAuth\n") ||
      !openssl({"pkey", "-in", server + ".key", "-aes256", "-passout",
                std::string("pass:") + TestPki::kPassphrase, "-out", server + "-locked.key"})) {
    return false;
  }
  // Only the key is encrypted here; the certificate stays readable without the passphrase.
  write_file(server + "-locked.pem",
             read_file(server + ".crt") + read_file(server + "-locked.key"));
  // Reached only on success, so a failed run leaves `pki` untouched. With `dir` "/tmp/x", `server`
  // becomes "/tmp/x/server.pem".
  pki->ca = ca + ".crt";
  pki->server = server + ".pem";
  pki->server_cert = server + ".crt";
  pki->server_key = server + ".key";
  pki->server_locked = server + "-locked.pem";
  pki->client = client + ".pem";
  pki->client_cert = client + ".crt";
  pki->client_key = client + ".key";
  pki->cert_only = server + ".crt";
  pki->other_ca = other + ".crt";
  pki->other_client = other_client + ".pem";
  pki->other_client_cert = other_client + ".crt";
  pki->other_client_key = other_client + ".key";
  return true;
}

const TestPki &shared_test_pki() {
  // Function statics: destroyed at exit, so the directory with the CA's key is removed then.
  static const TempDir dir;
  static TestPki made;
  // Runs once, after `dir` and `made` exist. A failure is remembered, not retried, and the check
  // below reports it on every call.
  static const bool ok = make_test_pki(dir.path(), &made);
  EXPECT_TRUE(ok) << "the openssl tool could not make the test certificates";
  return made;
}

}  // namespace kyt::test
