// The coding of an entry as an instance sends it: its data coding, and the text block of external
// programs.
#include "connector/qecoding.h"

#include <climits>
#include <string_view>

#include <kyt/memory.h>
#include "connector/connectortext.h"
#include "connector/connectortype.h"
#include "connector/connectorvalidity.h"
#include "connector/driver.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"

namespace {

// The deleted flag alone decides absence here, for options walked in the generic set and for the
// copies number_if_set makes.
bool live(const dorv_option_t *o) { return !(o->flags & DORV_OPTION_DELETED); }

// Falls back to an empty string, so the %s of the log lines never gets a null pointer when the
// thread, its instance or the name is missing.
const char *instance_name(const connectorthread_t *ct) {
  return ct && ct->cc && ct->cc->nameno ? ct->cc->nameno : "";
}

// ---------------------------------------------------------------------------------------------
// The text block

// Keys whose values are written in hexadecimal.
bool hex_value(int key) {
  // Hexadecimal digits can hold neither a tab nor a line end, so these values go through
  // Block::hex, which needs no check for control bytes.
  switch (key) {
    case 5:
    case 11:
    case 115:
    case 155:
    case 156:
    case 171:
    case 181:
    case 198:
    case 210:
      return true;
    default:
      return false;
  }
}

// Keys the block writes from computed values, never from the generic set.
bool computed(int key) {
  // qe_print's loop over the generic set passes these keys over; without that, a key it also
  // writes itself could appear twice in one block.
  switch (key) {
    case 2:
    case 3:
    case 4:
    case 8:
    case 9:
    case 10:
    case 14:
    case 19:
    case 28:
    case 43:
    case DORV_KEY_MESSAGE_NOT_PERSISTED:
      return true;
    default:
      return false;
  }
}

// Values whose texts would be logged in the block: masked there.
bool secret(int key) {
  return key == DORV_KEY_PASSWORD || key == DORV_KEY_NEWPASSWORD || key == DORV_KEY_AUTHCODE;
}

// Writes lines of the form key, tab, value into a buffer it only borrows, as it does the entry,
// which serves to name the message in warnings.
struct Block {
  vbuf_t *buf;
  const QE *qe;

  void key(int k) {
    // The line end goes before a key, not after a value, and an empty buffer marks the first line.
    // The buffer must therefore start empty, and qe_print has to end the last line itself.
    if (buf->len > 0) vbuf_appendbyte(buf, '\n');
    vbuf_appendint(buf, k);
    vbuf_appendbyte(buf, '\t');
  }
  void number(int k, int64_t v) {
    key(k);
    vbuf_appendint64(buf, v);
  }
  void hex(int k, std::string_view v) {
    key(k);
    vbuf_appendhex2(buf, v.data(), static_cast<int>(v.size()));
  }
  // A text value: one holding a byte below 0x20 would end its line and forge the next ones.
  void text(int k, std::string_view v) {
    // Reading the bytes as unsigned matters: where char is signed, 0xC3 would be negative and
    // count as below 0x20, dropping accented text. A tab (0x09) is refused too.
    for (unsigned char c : v) {
      if (c < 0x20) {
        xlog(XLOG_WARNING,
             "%s: Leaving out option %d of message %s: its value holds a control "
             "byte\n",
             "qe_print", k, qe_id_s(qe));
        // The whole value is checked before key() runs, so a refused option leaves no half-written
        // line behind.
        return;
      }
    }
    key(k);
    vbuf_append2(buf, v.data(), static_cast<int>(v.size()));
  }
  // A text attribute held by the entry, empty or not.
  void text_if_set(QE *q, int k) {
    int len = 0;
    if (const char *t = qe_option_get2(q, k, &len)) {
      text(k, std::string_view(t, static_cast<size_t>(len)));
    }
  }
  // Works on a copy, which must be cleared on both paths. Zero and negative values are written as
  // well; only a deleted option is left out.
  void number_if_set(QE *q, int k) {
    dorv_option_t o;
    qe_cached_option_copy(q, k, &o);
    if (live(&o)) number(k, dorv_option_getint64(&o, 0));
    dorv_option_clear(&o);
  }
};

// The block as logged: the values of passwords and login codes masked.
void log_block(const connectorthread_t *ct, std::string_view block) {
  // Masking happens in a separate copy, so the block handed to the caller keeps the real values.
  kyt::Vbuf shown;
  while (!block.empty()) {
    const size_t eol = block.find('\n');
    const std::string_view line = block.substr(0, eol);
    const size_t tab = line.find('\t');
    int k = 0;
    // Reads the decimal key before the tab. The test against the line's size is what ends the loop
    // when there is no tab, since npos is larger than any index.
    for (size_t i = 0; i < tab && i < line.size() && line[i] >= '0' && line[i] <= '9'; i++) {
      k = k * 10 + (line[i] - '0');
    }
    if (tab != std::string_view::npos && secret(k)) {
      shown.append(line.substr(0, tab + 1));
      shown.append("***");
    } else {
      shown.append(line);
    }
    // Must come before the prefix is removed: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would never end.
    if (eol == std::string_view::npos) break;
    shown.append("\n");
    block.remove_prefix(eol + 1);
  }
  xlog(XLOG_DEBUG, "%s: %s QE block: `%s'\n", "qe_print", instance_name(ct), shown.c_str());
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------
// Data coding

int qe_calculate_dcs(const connectorthread_t *ct, const QE *qe, int charcode) {
  const char *name = instance_name(ct);
  if (!qe) {
    xlog(XLOG_DEBUG2, "%s: %s no qe, return -1\n", __func__, name);
    return -1;
  }
  const connector_t *c = ct && ct->cc ? ct->cc->connector : nullptr;
  const connectorconf_t *cf = connector_conf(c);
  const uint32_t f0 = ct ? static_cast<uint32_t>(ct->connector_flags[0]) : 0;
  const uint32_t f1 = ct ? static_cast<uint32_t>(ct->connector_flags[1]) : 0;
  // Precedence is the connector's forced coding, then the entry's own, then one computed from
  // character set and class. Zero is a valid setting in the first two; a negative value means not
  // set.
  if (cf && cf->force_dcs >= 0) {
    xlog(XLOG_DEBUG2, "%s: %s connector force_dcs, return %d\n", __func__, name, cf->force_dcs);
    return cf->force_dcs;
  }
  const int own = qe_option_getint(qe, DORV_KEY_DCS, -1);
  if (own >= 0) {
    xlog(XLOG_DEBUG2, "%s: %s qe->dcs, return %d\n", __func__, name, own);
    return own;
  }
  // Class 1 stands for no class: a MSGCLASS of 1 therefore codes as none.
  const int msgclass = qe_option_getint(qe, DORV_KEY_MSGCLASS, -1);
  // Only the low two bits count: 2 stays 2, while 5 & 3 gives 1 and so codes as no class.
  // CONNECTOR_FLAG_USESUBUNIT discards the entry's class altogether.
  const int cls = msgclass < 0 || (f0 & CONNECTOR_FLAG_USESUBUNIT) ? 1 : (msgclass & 3);
  const bool noclass = cls == 1;
  int start = 0;
  if (connector_caps(c) & CONNECTOR_DRIVER_DCS_START) {
    if (charcode == CHARSET_GSM) start = cf->dcs_for_ia5;
    if (charcode == CHARSET_LATIN1) start = cf->dcs_for_latin1;
  }
  int dcs = start;
  switch (charcode) {
    case CHARSET_8BIT:
      // The plain value 4 has no room for a class, so a class set on the entry is dropped in this
      // case.
      if ((f0 & (CONNECTOR_FLAG_CDMA | CONNECTOR_FLAG_USESUBUNIT)) ||
          (f1 & CONNECTOR_FLAG2_USE_DCS4_FOR_8BIT)) {
        dcs = 4;
      } else {
        // The class bits are always present in this form: class 2 gives 0xF6, and an entry without
        // a class gives 0xF5.
        dcs = 0xF4 | cls;
      }
      break;
    case CHARSET_UCS2:
      // Without a class the result is 8; class 0 gives 0x18 and class 2 gives 0x1A.
      dcs = noclass ? 8 : 0x18 | cls;
      break;
    case CHARSET_UNKNOWN:
    case CHARSET_GSM:
    case CHARSET_LATIN1:
      // The connector's text codings apply only without a class. With one they are ignored: class
      // 0 gives 0xF0, class 3 gives 0xF3.
      if (noclass) {
        dcs = cf && cf->force_dcs_text >= 0 ? cf->force_dcs_text : start;
      } else {
        dcs = 0xF0 | cls;
      }
      break;
    // Any other character set keeps `start`, which is still 0 because only GSM and Latin-1 change
    // it.
    default:
      break;
  }
  xlog(XLOG_DEBUG2, "%s: %s normal return for charcode %d, return %d\n", __func__, name, charcode,
       dcs);
  return dcs;
}

// ---------------------------------------------------------------------------------------------
// Text block

void qe_print(connectorthread_t *ct, QE *qe, vbuf_t *vbuf, const char *sourceaddr,
              const char *destaddr) {
  if (!vbuf) return;
  // Comes before the test of the entry, so a caller passing no entry still gets an initialised,
  // empty buffer.
  vbuf_init(vbuf);
  if (!qe) return;
  connectorchild_t *cc = ct ? ct->cc : nullptr;
  const connector_t *c = cc ? cc->connector : nullptr;
  const uint32_t f0 = ct ? static_cast<uint32_t>(ct->connector_flags[0]) : 0;
  const uint32_t f1 = ct ? static_cast<uint32_t>(ct->connector_flags[1]) : 0;
  const bool custom_out = f1 & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT;
  Block b{vbuf, qe};

  b.key(DORV_KEY_ID);
  vbuf_append(vbuf, qe->id_s);
  b.number(DORV_KEY_MSGTYPE, qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL));
  if (qe_option_getint(qe, DORV_KEY_MESSAGEMODE, -1) > 0) {
    b.number(DORV_KEY_MESSAGEMODE, qe_option_getint(qe, DORV_KEY_MESSAGEMODE, -1));
  }
  b.text_if_set(qe, DORV_KEY_CONNECTOR);

  dorv_oh_t *generic = qe_generic_options(qe);
  dorv_oh_sort(generic);
  for (int i = 0; i < generic->noptions; i++) {
    dorv_option_t *o = generic->options[i];
    if (o->key <= 0 || !live(o) || computed(o->key)) continue;
    if (!(f0 & CONNECTOR_FLAG_SYSTEM_OPTIONS) && dorv_issystemkwh(dorv_getkwhfromkey(o->key))) {
      continue;
    }
    const std::string_view v = kyt::view(o->vbuf);
    // The keyword written is the one the connector works out, not the option's stored value `v`.
    // The returned string is freed here, and a null one yields no line.
    if (o->key == DORV_KEY_KEYWORD) {
      int len = 0;
      char *keyword = connector_getkeyword(c, qe, &len);
      if (keyword) b.hex(o->key, std::string_view(keyword, static_cast<size_t>(len)));
      ovk_free(keyword);
    } else if (o->key == DORV_KEY_SMPPOPTION || o->key == DORV_CUSTOM_OPTION) {
      if (!custom_out) continue;
      if (o->key == DORV_CUSTOM_OPTION) {
        b.key(o->key);
        dorv_option_print(o, vbuf, DORV_FLAG_CUSTOM_OPTION);
      } else {
        b.text(o->key, v);
      }
    } else if (hex_value(o->key)) {
      b.hex(o->key, v);
    } else {
      b.text(o->key, v);
    }
  }

  if (sourceaddr && *sourceaddr) b.text(DORV_KEY_SOURCEADDR, sourceaddr);
  // Type and numbering plan are asked for even when the address is empty. Only -1 suppresses the
  // line, so a value of 0 is written.
  const int ston = connector_getaddrton(c, qe, 0, 1, sourceaddr);
  const int snpi = connector_getaddrnpi(c, qe, 0, 1, sourceaddr);
  if (ston != -1) b.number(DORV_KEY_SOURCEADDRTON, ston);
  if (snpi != -1) b.number(DORV_KEY_SOURCEADDRNPI, snpi);
  if (destaddr && *destaddr) b.text(DORV_KEY_DESTADDR, destaddr);
  const int dton = connector_getaddrton(c, qe, 1, 1, destaddr);
  const int dnpi = connector_getaddrnpi(c, qe, 1, 1, destaddr);
  if (dton != -1) b.number(DORV_KEY_DESTADDRTON, dton);
  if (dnpi != -1) b.number(DORV_KEY_DESTADDRNPI, dnpi);

  const int dlr = connector_dlrvalue(cc, qe, sourceaddr, destaddr);
  if (dlr > 0) b.number(DORV_KEY_DLR, dlr);
  const int pid = connector_getprotocolid(c, qe, 0);
  if (pid > 0) b.number(DORV_KEY_PROTOCOLID, pid);

  if (qe->udh) {
    // Must precede udh_generate to affect its result. The assignment replaces all earlier flags of
    // the header and remains on the entry after the block is done.
    if (f0 & CONNECTOR_FLAG_PRESERVESAR) qe->udh->flags = UDH_FLAG_FORCE_CONCAT;
    kyt::StackVbuf<272> udh;
    udh_generate(qe->udh, udh.get());
    if (!udh.empty()) b.hex(DORV_KEY_UDH, udh.view());
  }

  int len = 0;
  if (const char *t = qe_option_get2(qe, DORV_KEY_SOURCESUBADDRESS, &len)) {
    b.hex(DORV_KEY_SOURCESUBADDRESS, std::string_view(t, static_cast<size_t>(len)));
  }
  b.text_if_set(qe, DORV_KEY_REMOTEIP);  // never empty when set
  b.text_if_set(qe, DORV_KEY_ROUTE);
  b.text_if_set(qe, DORV_KEY_SMSCID);
  // Unlike the attributes written by text_if_set, an empty user name gives no line.
  if (const char *t = qe_option_get2(qe, DORV_KEY_USERNAME, &len); t && len > 0) {
    b.text(DORV_KEY_USERNAME, std::string_view(t, static_cast<size_t>(len)));
  }
  b.text_if_set(qe, DORV_KEY_XUSERNAME);

  const int vp = connector_get_vp(c, qe);
  // INT_MIN is the marker for no validity, so zero and negative periods are still written.
  if (vp != INT_MIN) b.number(DORV_KEY_VP, vp);
  b.number_if_set(qe, DORV_KEY_SMSCOP);
  b.number_if_set(qe, DORV_KEY_MSGCLASS);
  const int status = qe_option_getint(qe, DORV_KEY_STATUS, 0);
  if (status > 0) b.number(DORV_KEY_STATUS, status);
  if (const time_t start = qe_option_gettime(qe, DORV_KEY_STARTSECS, -1); start >= 0) {
    b.number(DORV_KEY_STARTSECS, start);
  }
  if (const int ms = qe_option_getint(qe, DORV_KEY_STARTMSECS, -1); ms >= 0) {
    b.number(DORV_KEY_STARTMSECS, ms);
  }
  if (qe->endsecs >= 0) b.number(DORV_KEY_ENDSECS, qe->endsecs);
  if (qe->endmsecs >= 0) b.number(DORV_KEY_ENDMSECS, qe->endmsecs);
  b.number_if_set(qe, DORV_KEY_QPRIORITY);
  b.text_if_set(qe, DORV_KEY_ORIGSOURCEADDR);
  b.text_if_set(qe, DORV_KEY_ORIGDESTADDR);

  if (qe_get_message(qe, nullptr, nullptr)) {
    kyt::StackVbuf<4096> body;
    int produced = 0;
    // Has to run before the two numbers below: it sets `produced`, the character set the body
    // really ended up in, which may differ from the entry's CHARCODE. Both the CHARCODE line and
    // the data coding follow it, so they describe the bytes sent.
    connector_formatmessage_out(cc, qe, qe_option_getint(qe, DORV_KEY_CHARCODE, CHARSET_UNKNOWN),
                                &produced, body.get());
    b.number(DORV_KEY_CHARCODE, produced);
    const int dcs = qe_calculate_dcs(ct, qe, produced);
    if (dcs >= 0) b.number(DORV_KEY_DCS, dcs);
    b.hex(DORV_KEY_MESSAGE, body.view());
  }
  // Ends the last line, which Block leaves open; logging comes after it so that the finished block
  // is shown.
  vbuf_appendbyte(vbuf, '\n');
  log_block(ct, kyt::view(vbuf));
}

}  // extern "C"
