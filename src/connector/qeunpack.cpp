/*
 * Turns one queue entry into a whole message_t for drivers that do not handle units. The steps
 * depend on each other: addresses are resolved first, since the report request and the TON and NPI
 * lookups read the formatted texts, and the character code is settled by the split or the plain
 * path before the data coding is worked out from it. Client options are copied last through a
 * filtering callback, and only then is the entry attached. A step that fails returns early and
 * leaves the message partly filled.
 */
#include "connector/qeunpack.h"

#include <climits>

#include <kyt/memory.h>
#include "connector/connectoraddress.h"
#include "connector/connectorpriv.h"
#include "connector/connectorsplit.h"
#include "connector/connectortext.h"
#include "connector/connectortype.h"
#include "connector/connectorvalidity.h"
#include "connector/qecoding.h"
#include "foundation/log.h"
#include "foundation/xstring.h"
#include "message/dorv.h"
#include "message/mmstype.h"
#include "message/queuetype.h"
#include "message/udh.h"

using kyt::connector::name_of;

namespace {

constexpr int kStatusMissing = 5;
constexpr int kStatusEmpty = 11;

// Keys the message carries in fields of its own, or that the next hop must not get from the
// entry: addresses with their TON and NPI, validity, report request, DELTIME, CHARCODE, ROUTE,
// PROTOCOLID and KEYWORD.
bool own_field(int key) {
  switch (key) {
    case DORV_KEY_SOURCEADDR:
    case DORV_KEY_SOURCEADDRTON:
    case DORV_KEY_SOURCEADDRNPI:
    case DORV_KEY_DESTADDR:
    case DORV_KEY_DESTADDRTON:
    case DORV_KEY_DESTADDRNPI:
    case DORV_KEY_VP:
    case DORV_KEY_DLR:
    case DORV_KEY_DELTIME:
    case DORV_KEY_CHARCODE:
    case DORV_KEY_ROUTE:
    case DORV_KEY_PROTOCOLID:
    case DORV_KEY_KEYWORD:
      return true;
    default:
      return false;
  }
}

struct CopyOptions {
  dorv_oh_t *oh;
  bool custom;  // ALLOW_CUSTOM_OPTIONS_OUT
};

// Called for each option of the entry. The message gets a duplicate, so the two lists do not share
// an option; a key stopped by one of the tests is dropped silently.
void copy_option(dorv_option_t *o, void *arg) {
  auto *to = static_cast<CopyOptions *>(arg);
  if (own_field(o->key)) return;
  if (dorv_issystemkwh(dorv_getkwhfromkey(o->key))) return;
  if ((o->key == DORV_KEY_SMPPOPTION || o->key == DORV_KEY_CUSTOM_OPTION) && !to->custom) return;
  dorv_oh_add0(to->oh, dorv_option_dup(o));
}

int fail(int *status, int code) {
  if (status) *status = code;
  return QE_UNPACK_FAILED;
}

}  // namespace

extern "C" {

int qe_unpack(connectorthread_t *ct, QE *qe, message_t *m, int *status) {
  if (status) *status = 0;
  if (!qe || !m) return fail(status, kStatusMissing);
  connectorchild_t *cc = ct ? ct->cc : nullptr;
  connector_t *c = cc ? cc->connector : nullptr;
  int32_t flags[3] = {0, 0, 0};
  connector_get_all_flags(c, flags);

  if (int rc = connector_getaddresses(cc, qe, &m->sourceaddr, &m->destaddr); rc != 0) {
    return fail(status, rc);
  }
  m->messagetype = qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL);
  // Building is skipped when the entry already has its MMS. The body is borrowed, so the entry
  // must outlive the message's use of it; it is null if no MMS came about.
  if (m->messagetype == DORV_MSGTYPE_MMS) {
    if (!qe_mms(qe)) mms_build(qe);
    m->mmsbody = qe_mms(qe) ? qe_mms(qe)->body : nullptr;
  }

  // An MMS takes the other branch even with SPLIT set. Units of an earlier fill are freed first,
  // and the message's own code and report request come from the first unit, or are 0 when there is
  // none.
  if ((flags[1] & CONNECTOR_FLAG2_SPLIT) && m->messagetype != DORV_MSGTYPE_MMS) {
    pbuf_free(m->pdus);
    m->pdus = qepdu_array_create();
    if (int rc = connector_split(cc, m->pdus, qe, nullptr); rc != 0) {
      CC_LOG(cc, XLOG_ERROR, "%s: %s error splitting message %s on the way out\n", __func__,
             name_of(cc), qe_id_s(qe));
      return fail(status, rc);
    }
    auto first = static_cast<const qepdu_t *>(pbuf_getat(m->pdus, 0));
    m->charcode = first ? first->charcode : 0;
    m->dlr = first ? first->dlr : 0;
  } else {
    connector_formatmessage_out(cc, qe, connector_getcharcode(c, qe), &m->charcode, &m->message);
    m->len = static_cast<int>(m->message.len);
    m->dlr = connector_dlrvalue(cc, qe, m->sourceaddr.ptr, m->destaddr.ptr);
    udh_generate(qe->udh, &m->udh);
    m->udhlen = static_cast<int>(m->udh.len);
    // Only the formatted text's length counts: udhlen is not consulted, and an MMS whose text is
    // empty is refused too.
    if ((flags[0] & CONNECTOR_FLAG_REJECT_EMPTY) && m->len == 0) {
      CC_LOG(cc, XLOG_INFO, "%s: %s rejecting empty message %s on the way out\n", __func__,
             name_of(cc), qe_id_s(qe));
      return fail(status, kStatusEmpty);
    }
  }

  m->sourceaddr_ton =
      connector_getaddrton(c, qe, CONNECTOR_ADDR_SOURCE, CONNECTOR_DIR_OUT, m->sourceaddr.ptr);
  m->sourceaddr_npi =
      connector_getaddrnpi(c, qe, CONNECTOR_ADDR_SOURCE, CONNECTOR_DIR_OUT, m->sourceaddr.ptr);
  m->destaddr_ton =
      connector_getaddrton(c, qe, CONNECTOR_ADDR_DEST, CONNECTOR_DIR_OUT, m->destaddr.ptr);
  m->destaddr_npi =
      connector_getaddrnpi(c, qe, CONNECTOR_ADDR_DEST, CONNECTOR_DIR_OUT, m->destaddr.ptr);
  ovk_free(m->id);
  m->id = xstrdup(qe_id_s(qe));
  // INT_MIN stands for no validity, and the message then keeps the value it came with.
  if (const int vp = connector_get_vp(c, qe); vp != INT_MIN) m->vp = vp;
  int idlen = 0;
  if (const char *in = qe_option_get2(qe, DORV_KEY_MESSAGEIDIN, &idlen)) {
    vbuf_init(&m->messageid_in);
    vbuf_append2(&m->messageid_in, in, idlen);
  }
  m->status = qe_option_getint(qe, DORV_KEY_STATUS, 0);
  m->dcs = qe_calculate_dcs(ct, qe, m->charcode);
  const int msgclass = qe_option_getint(qe, DORV_KEY_MSGCLASS, -1);
  // -1 means no class and must bypass the mask, which would turn it into 3. Other values keep
  // their two low bits: 5 becomes 1.
  m->msgclass = msgclass == -1 ? -1 : msgclass & 3;
  if (!(flags[0] & CONNECTOR_FLAG_USEDELTIME)) {
    m->deltime = qe_option_gettime(qe, DORV_KEY_DELTIME, 0);
  }
  m->protocolid = connector_getprotocolid(c, qe, 0);
  int kwlen = 0;
  // The keyword is owned here, so it is freed once its bytes are in the message's buffer.
  if (char *keyword = connector_getkeyword(c, qe, &kwlen)) {
    vbuf_init(&m->keyword);
    vbuf_append2(&m->keyword, keyword, kwlen);
    ovk_free(keyword);
  }
  if (flags[0] & CONNECTOR_FLAG_UDHVIAOPTIONAL) {
    m->sourceport = qe_option_getint(qe, DORV_KEY_SOURCEPORT, -1);
    m->destport = qe_option_getint(qe, DORV_KEY_DESTPORT, -1);
    m->concatsmsref = qe_option_getint(qe, DORV_KEY_CONCATSMSREF, -1);
    m->concatsmsseq = qe_option_getint(qe, DORV_KEY_CONCATSMSSEQ, -1);
    m->concatsmsmax = qe_option_getint(qe, DORV_KEY_CONCATSMSMAX, -1);
  }
  CopyOptions copy{&m->oh, (flags[1] & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT) != 0};
  qe_foreach_option(qe, copy_option, &copy);
  m->qe = qe;
  return QE_UNPACK_OK;
}

}  // extern "C"
