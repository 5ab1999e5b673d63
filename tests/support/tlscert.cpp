#include "support/tlscert.h"

#include "support/process.h"
#include "support/tempdir.h"

namespace kyt::test {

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

}  // namespace kyt::test
