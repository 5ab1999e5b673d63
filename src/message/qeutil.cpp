// Services on whole queue entries: deep copies, the reading of a received data coding, the charset
// choice for text, the lines of a text block, the end-time stamp and alphanumeric addresses (the
// coding as an instance sends an entry is connector/qecoding.h).
#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>

#include <kyt/memory.h>
#include "foundation/charset.h"
#include "foundation/hex.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/gsmpack.h"
#include "message/qe-db.h"
#include "message/queuetype.h"

namespace {

bool live(const dorv_option_t *o) { return !(o->flags & DORV_OPTION_DELETED); }

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------
// Copies

QE *qe_duplicate(const QE *qe) {
  if (!qe) return nullptr;
  QE *copy = qe_alloc();
  mutex_t *const lock = copy->lock;
  std::memcpy(static_cast<void *>(copy), qe, sizeof(QE));
  copy->lock = lock;
  copy->id_private = 0;
  std::memset(copy->id_s, 0, sizeof copy->id_s);  // a long id's block stays the original's
  copy->domaininfo = nullptr;
  copy->rare = nullptr;
  copy->preferredroute = nullptr;
  // What the original owns alone: the copy starts without it.
  copy->parts = nullptr;
  copy->post_response.record = nullptr;
  copy->dlr_post_response.record = nullptr;
  if (const qe_rare_t *r = qe->rare) {
    // The operation (when it can be copied), its functions and the timer go with the copy.
    qe_rare_t *to = qe_rare(copy);
    to->op = r->op && r->op_dup ? r->op_dup(r->op) : nullptr;
    to->op_free = r->op_free;
    to->op_dup = r->op_dup;
    to->profdata = r->profdata;
  }
  // The copy is in no store: freeing it must not remove the original's record.
  copy->flags &= ~QE_FLAGS_STORED;
  qe_copy_cached(copy, qe);
  copy->udh = udh_duplicate(qe->udh);
  copy->udh_state = copy->udh ? DORV_STATE_NEW : static_cast<dorv_state_t>(0);
  dorv_oh_init(&copy->oh, std::max(qe->oh.noptions, 8));
  for (int i = 0; i < qe->oh.noptions; i++) {
    const dorv_option_t *o = qe->oh.options[i];
    if (o->key <= 0 || !live(o)) continue;
    dorv_option_t *dup = dorv_option_dup(o);
    dup->state = DORV_STATE_NEW;
    dorv_oh_add0(&copy->oh, dup);
  }
  copy->generic_keys = 0;  // the copy's set is its own
  copy->refs = 1;
  copy->finished = 0;
  copy->sent_records = 0;  // no instance lists the copy's operations
  return copy;
}

// ---------------------------------------------------------------------------------------------
// Completions

void qe_completion_run(qe_completion_t *completion, struct connectorchild_s *cc, QE *qe,
                       int status) {
  qe_post_response_t hook = completion->hook;
  if (!hook) return;
  completion->hook = nullptr;
  hook(cc, qe, status);
}

qe_completion_record_t *qe_completion_take(qe_completion_t *completion,
                                           qe_completion_release_t release) {
  qe_completion_record_t *record = completion->record;
  if (!record || record->release != release) return nullptr;
  completion->record = nullptr;
  return record;
}

void qe_completion_set(qe_completion_t *completion, qe_post_response_t hook,
                       qe_completion_record_t *record) {
  qe_completion_release(completion->record);
  completion->hook = hook;
  completion->record = record;
}

void qe_completion_release(qe_completion_record_t *record) {
  if (record) record->release(record);
}

// ---------------------------------------------------------------------------------------------
// Data coding

int qe_parsedcs(QE *qe, int dcs) {
  int cls = dcs & 3;
  int charcode = 0;
  if (dcs >= 128) {
    if (dcs & 4) charcode = CHARSET_8BIT;
    if ((dcs >> 4) == 0xC || (dcs >> 4) == 0xD) qe_option_replaceint(qe, DORV_KEY_DCS, dcs);
  } else if (dcs >= 0x10 && dcs <= 0x1F) {
    // General data coding with a message class: the alphabet is in bits 3 and 2 (GSM 03.38).
    constexpr int alphabets[] = {CHARSET_GSM, CHARSET_8BIT, CHARSET_UCS2, 0};
    charcode = alphabets[(dcs >> 2) & 3];
  } else {
    if (!(dcs & 0x10)) cls = 1;
    switch (dcs & 0xF) {
      case 1:
        charcode = CHARSET_GSM;
        break;
      case 3:
        charcode = CHARSET_LATIN1;
        break;
      case 2:
      case 4:
        charcode = CHARSET_8BIT;
        break;
      case 8:
        charcode = CHARSET_UCS2;
        break;
      default:
        break;
    }
  }
  xlog(XLOG_DEBUG2, "%s: Converted dcs %d to msgclass %d / charcode %d\n", __func__, dcs, cls,
       charcode);
  if (cls != 1) qe_option_replaceint(qe, DORV_KEY_MSGCLASS, cls);
  if (charcode) qe_option_replaceint(qe, DORV_KEY_CHARCODE, charcode);
  qe_option_replaceint(qe, DORV_KEY_ORIGINAL_DCS, dcs);
  if (charcode) qe_option_replaceint(qe, DORV_KEY_ORIGINAL_CHARCODE, charcode);
  return charcode;
}

int charcode_other(int charcode, int text_charcode) {
  const bool text =
      (charcode == CHARSET_UNKNOWN || charcode == CHARSET_GSM || charcode == CHARSET_LATIN1) &&
      text_charcode > 0;
  const bool swap = (charcode == CHARSET_UCS2 && text_charcode == CHARSET_UTF8) ||
                    (charcode == CHARSET_UTF8 && text_charcode == CHARSET_UCS2);
  if (text || swap) {
    xlog(XLOG_DEBUG2, "%s: text_charcode is %d (%s), returning that\n", __func__, text_charcode,
         charset_name(text_charcode));
    return text_charcode;
  }
  xlog(XLOG_DEBUG2, "%s: incoming charcode is %d (%s), returning that\n", __func__, charcode,
       charset_name(charcode));
  return charcode;
}

// ---------------------------------------------------------------------------------------------
// Text block

void qe_appendnotnull(vbuf_t *vbuf, int key, const char *text) {
  if (!vbuf || !text || !*text) return;
  vbuf_appendbyte(vbuf, '\n');
  vbuf_appendint(vbuf, key);
  vbuf_appendbyte(vbuf, '\t');
  vbuf_append(vbuf, text);
}

void qe_appendnotdefault(vbuf_t *vbuf, int key, int value, int defvalue) {
  if (!vbuf || value == defvalue) return;
  vbuf_appendbyte(vbuf, '\n');
  vbuf_appendint(vbuf, key);
  vbuf_appendbyte(vbuf, '\t');
  vbuf_appendint(vbuf, value);
}

// ---------------------------------------------------------------------------------------------
// Small services

void qe_addendtime(QE *qe) {
  if (!qe) return;
  time_t secs = 0;
  long msecs = 0;
  xgettime(&secs, &msecs);
  qe->endsecs = secs;
  qe->endmsecs = static_cast<int>(msecs);
}

int qe_unlink(QE *qe) { return qe_db_remove(qe); }

void encode_alphanumeric_address(const char *addr, vbuf_t *dest) {
  if (!addr || !dest) return;
  // The count of semi-octets must fit its two digits: 145 characters use 255.
  const int n = std::min(static_cast<int>(std::strlen(addr)), 145);
  vbuf_ensure(dest, 3 * n + 3);
  kyt::StackVbuf<512> packed;
  char *out = vbuf_ensuredptr(packed.get(), 2 * ((7 * n + 7) / 8) + 1);
  const int semioctets = gsm_encode(addr, out, n, 0);
  char count[3];
  count[0] = basis_hex[semioctets >> 4 & 0xF];
  count[1] = basis_hex[semioctets & 0xF];
  count[2] = '\0';
  vbuf_append(dest, count);
  vbuf_append(dest, out);
}

}  // extern "C"
