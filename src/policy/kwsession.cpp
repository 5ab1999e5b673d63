// Keyword sessions: creation and release.
#include "policy/kwsession.h"

#include <cstring>

#include <kyt/memory.h>
#include "foundation/log.h"
#include "policy/kwsession-db.h"

extern "C" {

kwsession_t *kwsession_create0(void) {
  auto s = static_cast<kwsession_t *>(ovk_calloc(1, sizeof(kwsession_t)));
  vbuf_init0(&s->sourceaddr);
  vbuf_init0(&s->destaddr);
  return s;
}

kwsession_t *kwsession_create(const char *sourceaddr, const char *destaddr) {
  kwsession_t *s = kwsession_create0();
  if (sourceaddr) vbuf_append(&s->sourceaddr, sourceaddr);
  if (destaddr) vbuf_append(&s->destaddr, destaddr);
  return s;
}

void kwsession_destroy(kwsession_t *s) {
  if (!s) return;
  routetarget_free(s->target);
  ovk_free(s->filename);
  vbuf_freeptr(&s->sourceaddr);
  vbuf_freeptr(&s->destaddr);
  ovk_free(s);
}

void kwsession_free2(kwsession_t *s, int remove) {
  if (!s) return;
  if (remove) kwsession_db_remove(s);
  kwsession_destroy(s);
}

void kwsession_free(kwsession_t *s) { kwsession_free2(s, 1); }

int kwsession_save(kwsession_t *s) { return kwsession_db_save(s); }

// TODO(stand-in): see kwsession.h.
void kwsession_load(const char *path, struct dirinfo_s *) {
  xlog(XLOG_DEBUG2, "%s: legacy file %s not loaded\n", __func__, path ? path : "");
}

int kwsession_has_uuid(const kwsession_t *s) {
  if (!s) return 0;
  static const unsigned char none[KWSESSION_UUID_SIZE] = {};
  return std::memcmp(s->uuid, none, sizeof none) != 0;
}

}  // extern "C"
