// Certificates made at test time by the openssl command-line tool.
#pragma once

#include <string>

namespace kyt::test {

// Writes a self-signed certificate for "localhost" with its private key (P-256, both PEM) into
// `path`; false when the openssl tool failed.
bool make_self_signed_pem(const std::string &path);

}  // namespace kyt::test
