// SAT translations: creation and release, and what the SAT store calls of the pools' policy.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include <kyt/memory.h>
#include "foundation/dirs.h"
#include "foundation/hex.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/persist.h"
#include "message/storage.h"
#include "policy/sat-db.h"
#include "policy/satpriv.h"
#include "policy/storage2.h"

extern "C" {

satentry_t *satentry_create(void) {
  auto e = static_cast<satentry_t *>(ovk_calloc(1, sizeof(satentry_t)));
  for (vbuf_t *b : {&e->sourceaddr, &e->sat_sourceaddr, &e->reference, &e->username, &e->messageid,
                    &e->destaddr}) {
    vbuf_init0(b);
  }
  return e;
}

void satentry_free(satentry_t *e) {
  if (!e) return;
  for (vbuf_t *b : {&e->sourceaddr, &e->sat_sourceaddr, &e->reference, &e->username, &e->messageid,
                    &e->destaddr}) {
    vbuf_freeptr(b);
  }
  for (vbuf_t *b :
       {e->route, e->references, e->origmessage, e->sourcefullname, e->destfullname, e->subject}) {
    vbuf_destroy(b);
  }
  ovk_free(e->filename);
  ovk_free(e);
}

int satentry_has_uuid(const satentry_t *e) {
  if (!e) return 0;
  static const unsigned char none[SATENTRY_UUID_SIZE] = {};
  return std::memcmp(e->uuid, none, sizeof none) != 0;
}

void sat_buildkey(vbuf_t *key, const char *text, const char *destaddr) {
  if (!key) return;
  vbuf_init(key);
  if (text) vbuf_append(key, text);
  vbuf_appendbyte(key, '/');
  if (destaddr) vbuf_append(key, destaddr);
}

}  // extern "C"

// TODO(stand-in): the pools' policy as the SAT store calls it (see satpriv.h).
namespace {

void set_optional(vbuf_t **field, const char *text, int len) {
  vbuf_destroy(*field);
  *field = text && len > 0 ? vbuf_createbuf2(text, len) : nullptr;
}

bool in_range(const satpool_t *pool, const char *address) {
  return pool->first_address && pool->last_address &&
         std::strcmp(address, pool->first_address) >= 0 &&
         std::strcmp(address, pool->last_address) <= 0;
}

}  // namespace

extern "C" {

const char *sat_find_free_number(struct connectorchild_s *, satpool_t *pool, int start, int *next,
                                 sat_lookup_t test, const char *key) {
  const int n = satpool_size(pool);
  if (n <= 0 || !test) return nullptr;
  if (start < 0 || start >= n) start = 0;
  for (int attempt = 0; attempt < n; attempt++) {
    const int i = (start + attempt) % n;
    auto address = static_cast<const char *>(pbuf_getat(pool->addresses, i));
    if (!address || test(pool, SAT_MAP_BY_SAT, address, key)) continue;
    xlog(XLOG_SAT | XLOG_DEBUG2, "%s: %s found sat address %s on attempt %d\n", __func__, "",
         address, attempt + 1);
    if (next) *next = (i + 1) % n;
    return address;
  }
  return nullptr;
}

void satentry_populate_from_qe(struct connectorchild_s *, QE *qe, satpool_t *pool, satentry_t *e,
                               const char *) {
  if (!e || !pool) return;
  int len = 0;
  if (const char *user = qe_option_get2(qe, DORV_KEY_USERNAME, &len)) {
    vbuf_init(&e->username);
    vbuf_append2(&e->username, user, len);
  }
  if (const char *route = qe_option_get2(qe, DORV_KEY_ROUTESAT, &len); route && len > 0) {
    set_optional(&e->route, route, len);
  }
  e->expire = xgetsecs2(__func__) + pool->expire;
}

void satentry_copy_to_qe(struct connectorchild_s *, satpool_t *, satinfo_t *info, satentry_t *e) {
  if (!info || !e) return;
  if (info->destaddr) {
    vbuf_init(info->destaddr);
    vbuf_appendbuf(info->destaddr, &e->sourceaddr);
  }
  if (!info->qe) return;
  if (e->username.len > 0) {
    qe_option_replace2(info->qe, DORV_KEY_XUSERNAME, e->username.ptr,
                       static_cast<int>(e->username.len));
  }
  if (e->route && e->route->len > 0 && !qe_option_get(info->qe, DORV_KEY_ROUTE)) {
    qe_option_add2(info->qe, DORV_KEY_ROUTE, e->route->ptr, static_cast<int>(e->route->len));
  }
}

int satentry_isexpired(const satentry_t *e, time_t now) {
  if (!e) return 0;
  xlog(XLOG_SAT | XLOG_DEBUG2,
       "%s: SAT entry for source `%s' / `%s' => `%s' / `%s' expire in %ld seconds\n", __func__,
       e->sourceaddr.ptr, e->list ? e->list->destaddr : "", e->sat_sourceaddr.ptr,
       e->list ? e->list->destaddr : "", static_cast<long>(e->expire - now));
  return now >= e->expire;
}

void satentry_remove(satentry_t *e, int fromexpire) {
  if (!e) return;
  if (e->flags & SATENTRY_FLAG_FILE) sat_file_remove(e);
  sat_db_remove(e, fromexpire);
}

void satentry_expire(satentry_t *e) {
  satentry_remove(e, 0);
  satentry_free(e);
}

void satentry_persist(satentry_t *e, satarg_t *arg) {
  if (!e || !arg) return;
  if (arg->format == 0) {
    sat_db_save(e);
    return;
  }
  if (!arg->fp) return;
  kyt::StackVbuf<1024> b;
  b.append("<sat>\n");
  persist_appendxml_string(b.get(), "pool", arg->poolname);
  persist_appendxml_string(b.get(), "destaddr", arg->destaddr);
  persist_appendxml_int(b.get(), "id", e->id);
  persist_appendxml_int(b.get(), "origmessage_charset", e->origmessage_charset);
  persist_appendxml_time(b.get(), "expire", e->expire);
  persist_appendxml_vbuf(b.get(), "sourceaddr", &e->sourceaddr);
  persist_appendxml_vbuf(b.get(), "sat_sourceaddr", &e->sat_sourceaddr);
  persist_appendxml_vbuf(b.get(), "reference", &e->reference);
  persist_appendxml_vbuf(b.get(), "username", &e->username);
  persist_appendxml_vbuf_hexok(b.get(), "route", e->route);
  persist_appendxml_vbuf(b.get(), "messageid", &e->messageid);
  persist_appendxml_vbuf_hexok(b.get(), "references", e->references);
  if (e->origmessage) persist_appendxml_vbuf_hex(b.get(), "origmessage", e->origmessage);
  persist_appendxml_vbuf_hexok(b.get(), "sourcefullname", e->sourcefullname);
  persist_appendxml_vbuf_hexok(b.get(), "destfullname", e->destfullname);
  persist_appendxml_vbuf_hexok(b.get(), "subject", e->subject);
  persist_appendxml_vbuf(b.get(), "origdestaddr", &e->destaddr);
  b.append("</sat>\n");
  std::fwrite(b.data(), 1, static_cast<size_t>(b.len()), arg->fp);
}

int sat_add_entry(satpool_t *pool, const char *destaddr, satentry_t *e, time_t now) {
  if (!e) return -1;
  bool usable = pool && destaddr && *destaddr && e->sourceaddr.len > 0 &&
                e->sat_sourceaddr.len > 0 && e->expire != -1 && e->expire > now;
  if (usable && !in_range(pool, e->sat_sourceaddr.ptr)) {
    xlog(XLOG_SAT | XLOG_DEBUG, "%s: ignoring old SAT record with address %s\n", __func__,
         e->sat_sourceaddr.ptr);
    usable = false;
  }
  if (!usable || sat_db_add_if_new(pool, destaddr, e) != 0) {
    satentry_free(e);
    return -1;
  }
  return 0;
}

int sat_add_for_pool(const char *poolname, const char *destaddr, satentry_t *e, time_t now) {
  satpool_t *pool = satpool_find(poolname);
  if (!pool) {
    satentry_free(e);
    return -1;
  }
  return sat_add_entry(pool, destaddr, e, now);
}

int sat_add_loaded(const char *key, int keylen, const char *value, int valuelen, int flags,
                   time_t now) {
  if (!key || keylen != SATENTRY_UUID_SIZE) return -1;
  kyt::StackVbuf<64> poolname, destaddr;
  satentry_t *e = storage_unpack_sat(value, valuelen, poolname.get(), destaddr.get());
  if (!e) return -1;
  std::memcpy(e->uuid, key, SATENTRY_UUID_SIZE);
  e->flags |= flags;
  periodic_log("loaded SAT entry from the database", nullptr);
  return sat_add_for_pool(poolname.c_str(), destaddr.c_str(), e, now);
}

void satpools_persistall(void) {
  satarg_t arg{};
  arg.format = 0;
  sat_db_persist(&arg);
}

void satentry_load(satpool_t *pool, const char *filename, time_t now) {
  if (!filename) return;
  FILE *fp = std::fopen(filename, "re");
  if (!fp) {
    xlog(XLOG_SAT | XLOG_DEBUG, "%s: could not open SAT entry file %s\n", __func__, filename);
    return;
  }
  satentry_t *e = satentry_create();
  kyt::StackVbuf<256> line, poolname, destaddr, hex;
  vbuf_setmaxlen(line.get(), 65536);
  struct Field {
    const char *key;
    vbuf_t *buffer;
    vbuf_t **optional;
  };
  const Field fields[] = {
      {"poolname", poolname.get(), nullptr},       {"destaddr", destaddr.get(), nullptr},
      {"sourceaddr", &e->sourceaddr, nullptr},     {"sat", &e->sat_sourceaddr, nullptr},
      {"username", &e->username, nullptr},         {"reference", &e->reference, nullptr},
      {"references", nullptr, &e->references},     {"route", nullptr, &e->route},
      {"messageid", &e->messageid, nullptr},       {"sourcefullname", nullptr, &e->sourcefullname},
      {"destfullname", nullptr, &e->destfullname}, {"subject", nullptr, &e->subject},
      {"origdestaddr", &e->destaddr, nullptr}};
  while (vbuf_gets2(line.get(), fp, 0) >= 0) {
    xlog(XLOG_SAT | XLOG_DEBUG2, "%s: read: %s\n", __func__, line.c_str());
    for (const Field &f : fields) {
      kyt::StackVbuf<128> value;
      if (!persist_parsestring(line.c_str(), f.key, value.get())) continue;
      if (f.buffer) {
        vbuf_init(f.buffer);
        vbuf_appendbuf(f.buffer, value.get());
      } else {
        set_optional(f.optional, value.data(), value.len());
      }
    }
    if (persist_parsestring(line.c_str(), "origmessage", hex.get())) {
      std::string bytes(static_cast<size_t>(hex.len()) / 2 + 1, '\0');
      const int n = hex_decode2(hex.c_str(), bytes.data(), hex.len());
      set_optional(&e->origmessage, bytes.data(), n);
    }
    persist_parseint(line.c_str(), "origmessage_charset", &e->origmessage_charset);
    persist_parsetime(line.c_str(), "expire", &e->expire);
  }
  std::fclose(fp);
  if (poolname.len() > 0 && (!pool || vbuf_strcmp(&pool->name, poolname.c_str()) != 0)) {
    satpool_t *named = satpool_find(poolname.c_str());
    if (!named) {
      xlog(XLOG_SAT | XLOG_DEBUG2, "%s: can't find SAT pool %s wanted in file %s\n", __func__,
           poolname.c_str(), filename);
    }
    pool = named;
  }
  if (pool) {
    e->flags |= SATENTRY_FLAG_FILE;
    sat_add_entry(pool, destaddr.c_str(), e, now);
  } else {
    satentry_free(e);
  }
  if (ovk_unlink(filename) != 0 && errno != ENOENT) {
    xlog(XLOG_SAT | XLOG_ERROR, "%s: Can't remove %s: %s\n", __func__, filename,
         std::strerror(errno));
  }
  periodic_log("loaded SAT entry", nullptr);
}

// TODO(stand-in): no SAT pool is configured yet (see satpriv.h).
int sat_create(struct connectorchild_s *, struct qe_s *, int, vbuf_t *, vbuf_t *) { return 0; }
int sat_restore(struct connectorchild_s *, struct qe_s *, int, vbuf_t *, vbuf_t *) { return 0; }

}  // extern "C"
