// One incoming connector with four users, one per stored password form, and instances for the
// benchmark threads to log in on (no socket: the login decision alone, with its connector-log
// event). The log manager writes into a temporary directory.
#pragma once

#include <crypt.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectortype.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/threadtype.h"
#include "policy/accesstype.h"
#include "scratch.h"

namespace kyt::bench {

// The stored forms, by benchmark argument.
enum LoginForm { kPlain = 0, kMd5 = 1, kSha512Crypt = 2, kYescrypt = 3 };
inline const char *const kFormNames[] = {"plain", "md5", "sha512crypt", "yescrypt"};
inline const char *const kPassword = "correct horse";

// A crypt(3) value of `password` with a fresh salt of the method's default cost.
inline std::string crypt_hash(const char *prefix, const char *password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt)) return "";
  crypt_data data{};
  const char *hash = crypt_r(password, salt, &data);
  return hash && hash[0] != '*' ? hash : "";
}

class LoginConnector {
 public:
  // `instances` instances; users "u0".."u3" have the forms above, and `extra` more plain users
  // "p0".. each have the same password.
  explicit LoginConnector(int instances, int extra = 0) {
    std::string pattern = temp_base() + "/kyt-login-bench-XXXXXX";
    scratch_ = mkdtemp(pattern.data());
    setenv("KYTLOGDIR", scratch_.c_str(), 1);
    logserver_alloc();
    list_register_defaults();
    ovkthread_init();
    connector_init();
    c_ = connector_create("in");
    c_->type = CONNECTOR_TYPE_INCOMING;
    connector_add(c_);
    accessuserholder_clear(&c_->auh);
    add("u0", kPassword, "");
    add("u1", ("md5:" + md5_hex(kPassword)).c_str(), "");
    add("u2", "", crypt_hash("$6$", kPassword).c_str());
    add("u3", "", crypt_hash("$y$", kPassword).c_str());
    for (int i = 0; i < extra; i++) add(("p" + std::to_string(i)).c_str(), kPassword, "");
    for (int i = 0; i < instances; i++) kids_.push_back(connector_createchild(c_));
  }
  ~LoginConnector() {
    for (connectorchild_t *kid : kids_) connector_logout(kid);
    connectors_clear();
    logserver_free();
    std::filesystem::remove_all(scratch_);
  }
  LoginConnector(const LoginConnector &) = delete;
  LoginConnector &operator=(const LoginConnector &) = delete;

  // Instance `i`, its peer at `ip`.
  connectorchild_t *kid(int i, const char *ip = "127.0.0.1") {
    connectorchild_t *cc = kids_[i];
    mutex_lock(cc->userlock);
    ovk_free(cc->remoteip);
    cc->remoteip = xstrdup(ip);
    mutex_unlock(cc->userlock);
    return cc;
  }

 private:
  void add(const char *name, const char *password, const char *crypted) {
    accessuser_t *au = accessuser_create(name, password, ACCESS_PERMS_USER);
    if (*crypted) au->crypt_password = xstrdup(crypted);
    accessuserholder_add(c_->auh, au);
  }
  static std::string md5_hex(const char *text) {
    md5_ctx_t ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, text, static_cast<unsigned>(strlen(text)));
    unsigned char raw[16];
    MD5Final(raw, &ctx);
    std::string hex;
    for (unsigned char b : raw) {
      hex += "0123456789abcdef"[b >> 4];
      hex += "0123456789abcdef"[b & 15];
    }
    return hex;
  }

  std::string scratch_;
  connector_t *c_ = nullptr;
  std::vector<connectorchild_t *> kids_;
};

}  // namespace kyt::bench
