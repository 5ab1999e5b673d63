// The GSM modem driver: the session loop, the AT set-up, sending with AT+CMGS and receiving with
// AT+CMGL and AT+CMGD.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connector/connectorconnect.h"
#include "connector/connectorlog.h"
#include "connector/connectornext.h"
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectorreceive.h"
#include "connector/connectorresponse.h"
#include "connector/connectorsend.h"
#include "connector/connectorsplit.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "connector/driver.h"
#include "connector/modem.h"
#include "foundation/deadline.h"
#include "foundation/hex.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/serial.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/throttling.h"
#include "smsc/gsm.h"

using kyt::connector::name_of;

namespace {

constexpr gsm_deadlines_t kDefaultDeadlines = {2000, 1000, 6000, 5000, 500, 5000};

std::atomic<int> result_ms{kDefaultDeadlines.result_ms};
std::atomic<int> prompt_ms{kDefaultDeadlines.prompt_ms};
std::atomic<int> sent_ms{kDefaultDeadlines.sent_ms};
std::atomic<int> final_ms{kDefaultDeadlines.final_ms};
std::atomic<int> extra_ms{kDefaultDeadlines.extra_ms};
std::atomic<int> line_ms{kDefaultDeadlines.line_ms};

// The most listed messages one poll keeps.
constexpr size_t kMaxListed = 100;
// Room for one line of the modem: a listing line or a PDU (at most 12 octets of service centre
// and 164 of TPDU) with room to spare; the rest of a longer line is dropped.
constexpr int kLineMax = 1024;
// Codes of the connector core that refuse a received message for now (a full queue, no target,
// the target's refusal): it stays in the modem and is offered again at the next poll.
constexpr int kRefusedForNow[] = {RECEIVE_QUEUE_FULL, 7, 1};

// One listed message: its storage index, its status and its PDU line.
struct gsmmessage_t {
  int index;
  int stat;
  int msglen;           // the line as read, its end included
  std::string rawdata;  // the PDU's hexadecimal text
};

void deadline_ms(deadline_t *d, int ms) {
  ms = std::max(ms, 0);
  deadline_init_usecs(ms / 1000, (ms % 1000) * 1000L, d);
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool pdulog_on(connectorchild_t *cc) { return connector_logpdu(cc) & CONNECTOR_LOGPDU_FILE; }

// A line of the modem as the PDU log shows it: control bytes escaped, so that it cannot break
// the log's lines.
std::string shown(const char *text) {
  std::string out;
  kyt::connector::append_escaped(out, text ? text : "");
  return out;
}

void log_read_line(connectorchild_t *cc, const char *line) {
  if (pdulog_on(cc)) connector_logpdu_line(cc, "%s Read: `%s'\n", name_of(cc), shown(line).c_str());
}

// One line: bytes up to LF, CR dropped, kept up to size - 1 (the rest dropped). The bytes taken,
// line end included, or -1 when the line did not end before the deadline (what came of it is in
// buf).
int read_line(FaxData *fb, char *buf, int size, const deadline_t *deadline) {
  int kept = 0, taken = 0;
  buf[0] = '\0';
  for (;;) {
    char c;
    if (xbreadt(fb, &c, -1, deadline) != 1) {
      buf[kept] = '\0';
      return -1;
    }
    taken++;
    if (c == '\n') break;
    if (c != '\r' && kept < size - 1) buf[kept++] = c;
  }
  buf[kept] = '\0';
  return taken;
}

// Something the modem sent unasked is waiting (read ahead, or readable now).
bool input_waiting(FaxData *fb) {
  return fb->rinx < fb->n || (!fb->ssl && fb->fd >= 0 && io_poll(fb->fd, 0, 0, 0) == 1);
}

// Reads and logs what waits before a command: a late answer to the last one, unsolicited lines.
void drain(connectorchild_t *cc, FaxData *fb) {
  char line[kLineMax];
  while (input_waiting(fb)) {
    deadline_t d;
    deadline_ms(&d, 100);  // the rest of a line under way
    const int n = read_line(fb, line, sizeof line, &d);
    if (n <= 0 && line[0] == '\0') break;
    if (line[0] == '\0') continue;
    CC_LOG(cc, XLOG_DEBUG, "%s: %s dropped waiting input `%s'\n", "gsm_send_logged", name_of(cc),
           shown(line).c_str());
    log_read_line(cc, line);
  }
}

// Waits for the prompt after AT+CMGS ("> ", no line end). 1 prompted, 0 the wait ran out, -1 the
// modem answered ERROR.
int wait_prompt(connectorchild_t *cc, FaxData *fb, int ms) {
  deadline_t d;
  deadline_ms(&d, ms);
  std::string line;
  for (;;) {
    char c;
    if (xbreadt(fb, &c, -1, &d) != 1) return 0;
    if (c == '\r' || c == '\n') {
      if (line.empty()) continue;
      msg_parse(fb, line.c_str());
      const size_t kept = std::min(line.size(), sizeof fb->msgtxt - 1);
      std::memcpy(fb->msgtxt, line.data(), kept);
      fb->msgtxt[kept] = '\0';
      if (pdulog_on(cc)) {
        connector_logpdu_line(cc, "%s Read: `%s' (status %d)\n", name_of(cc),
                              shown(fb->msgtxt).c_str(), fb->message);
      }
      if (fb->message == MODEM_MSG_ERROR) return -1;
      line.clear();
      continue;
    }
    if (line.size() < 255) line.push_back(c);
    if (line == "> ") return 1;
  }
}

struct FbRef {
  FaxData *fb;
  explicit FbRef(FaxData *FD) : fb(fd_fb_get(FD)) {}
  ~FbRef() { fd_release_ptr(&fb); }
  FbRef(const FbRef &) = delete;
  FbRef &operator=(const FbRef &) = delete;
};

struct PduDeleter {
  void operator()(qepdu_t *pdu) const { qepdu_free(pdu); }
};

// The decoded message to the connector core's intake; its code (0 accepted), or -1 when the PDU
// could not be decoded.
int receive_pdu(connectorthread_t *ct, const gsmmessage_t &m) {
  connectorchild_t *cc = ct->cc;
  gsm_tpdu_t t;
  if (gsm_tpdu_parse(cc, m.rawdata.data(), static_cast<int>(m.rawdata.size()), &t) != 0) return -1;
  const bool submit = t.type == 1;
  connector_intake_t in{};
  in.ct = ct;
  in.source = submit ? nullptr : t.address;
  in.destination = submit ? t.address : nullptr;
  in.build = [](connectorchild_t *cc, QE *qe, int forced, connector_intake_t *in) {
    return gsm_tpdu_fill(cc, qe, static_cast<const gsm_tpdu_t *>(in->arg), forced, &in->text_len) ==
                   0
               ? 0
               : RECEIVE_BAD_UDH;
  };
  in.arg = &t;
  qeid_t id{};
  return connector_receive(cc, &in, &id, nullptr);
}

// AT+CMGD of one stored message and its answer.
void delete_stored(connectorchild_t *cc, FaxData *fb, int index) {
  char command[32];
  std::snprintf(command, sizeof command, "AT+CMGD=%d", index);
  gsm_send_logged(cc, fb, command);
  gsm_read_logged(cc, fb, result_ms.load());
}

// The pause after a sent message, in steps that let a stop request through.
void pause_after_send(connectorthread_t *ct, int ms) {
  while (ms > 0 && !ct_is_terminating(ct)) {
    const int step = std::min(ms, 1000);
    xpause(step);
    ms -= step;
    ct_update(ct);
  }
}

}  // namespace

extern "C" {

void gsm_set_deadlines(const gsm_deadlines_t *d) {
  const gsm_deadlines_t &v = d ? *d : kDefaultDeadlines;
  result_ms = v.result_ms;
  prompt_ms = v.prompt_ms;
  sent_ms = v.sent_ms;
  final_ms = v.final_ms;
  extra_ms = v.extra_ms;
  line_ms = v.line_ms;
}

int should_be_ignored(const char *line) {
  if (!line) return 0;
  const std::string_view s(line);
  return s == "CONNECTED" || s == "RING" || starts_with(s, "+CMTI:") || starts_with(s, "^");
}

int gsm_parse_cmgl(const char *line, int *index, int *stat) {
  if (!line || std::strlen(line) < 7) return -1;
  const char *first = std::strchr(line + 7, ',');
  if (!first) return -1;
  const char *second = std::strchr(first + 1, ',');
  if (!second) return -1;
  char *end = nullptr;
  const long i = std::strtol(line + 7, &end, 10);
  if (end == line + 7 || end != first || i < 0 || i > 999999) return -1;
  const long s = std::strtol(first + 1, &end, 10);
  if (end == first + 1 || end != second || s < 0 || s > 255) return -1;
  *index = static_cast<int>(i);
  *stat = static_cast<int>(s);
  return 0;
}

int gsm_send_logged(connectorchild_t *cc, FaxData *fb, const char *command) {
  if (!fb) return -1;
  drain(cc, fb);
  if (pdulog_on(cc)) connector_logpdu_line(cc, "%s Write: `%s'\n", name_of(cc), command);
  return send_line(fb, command) == 0 ? 0 : -1;
}

int gsm_read_logged(connectorchild_t *cc, FaxData *fb, int ms) {
  if (!fb) return -1;
  deadline_t d;
  deadline_ms(&d, ms);
  for (;;) {
    if (mread_message(fb, &d) != 0) return -1;
    if (pdulog_on(cc)) {
      connector_logpdu_line(cc, "%s Read: `%s' (status %d)\n", name_of(cc),
                            shown(fb->msgtxt).c_str(), fb->message);
    }
    if (!should_be_ignored(fb->msgtxt)) return 0;
  }
}

int gsm_read_logged_line(connectorchild_t *cc, FaxData *fb, char *buf, int size, int ms) {
  if (!fb || !buf || size <= 0) return -1;
  for (;;) {
    deadline_t d;
    deadline_ms(&d, ms);
    const int n = read_line(fb, buf, size, &d);
    if (n < 0) return -1;
    log_read_line(cc, buf);
    if (!should_be_ignored(buf)) return n;
  }
}

void gsm_sca_field(vbuf_t *buf, connector_t *c) {
  const char *sca = connector_option_get(c, DORV_KEY_SCAADDR);
  if (!sca || !*sca) {
    if (!(connector_getflags(c, 0) & CONNECTOR_FLAG_GSMNOSCA)) vbuf_append(buf, "00");
    return;
  }
  if (*sca == '+') sca++;
  const int n = static_cast<int>(std::strlen(sca));
  const int octets = (n + 3) / 2;
  const char len[2] = {basis_hex[(octets >> 4) & 0xF], basis_hex[octets & 0xF]};
  vbuf_append2(buf, len, 2);
  gsm_encode_tonnpi(buf, connector_option_getint(c, DORV_KEY_SCAADDRTON, 0),
                    connector_option_getint(c, DORV_KEY_SCAADDRNPI, 0));
  gsm_encode_semi_octets(buf, sca, n);
}

void gsm_func_setup(connector_t *c) {
  if (!c) return;
  c->func_send = gsm_send;
  c->func_pollreceive = gsm_poll;
}

int gsm_init(connectorthread_t *ct) {
  if (!ct || !ct->cc || !ct->cc->connector) return -1;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  const connectorconf_t *cf = connector_conf(c);
  if (!cc->FD || cc->FD->fd < 0) {
    if (cf->conntype != CONNECTOR_CONNTYPE_MODEM) {
      // The core reported the failure with its result already.
      if (connector_connect_ct(ct) != 0) {
        CC_LOG(cc, XLOG_ERROR, "%s: %s Could not connect\n", __func__, name_of(cc));
        return -1;
      }
    } else {
      if (modem_open(cc) != 0) {
        CC_LOG(cc, XLOG_ERROR, "%s: %s Could not open tty %s\n", __func__, name_of(cc),
               cc->FD && cc->FD->line ? cc->FD->line : "");
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 1);
        return -1;
      }
      cc_register_instance(cc);
    }
    if (!ct_is_terminating(ct)) {
      ct->state = OVKTHREADSTATE_BOUND;
      cc_setstate(cc, OVKTHREADSTATE_BOUND);
    }
  }
  FbRef ref(cc->FD);
  FaxData *fb = ref.fb;
  if (!fb) return -1;
  const int wait = result_ms.load();
  bool ok = false;
  // A modem that still echoes answers the first ATE0 with its echo before the OK.
  for (int round = 0; round < 4 && !ok; round++) {
    gsm_send_logged(cc, fb, "ATE0");
    ok = (gsm_read_logged(cc, fb, wait) == 0 && fb->message == MODEM_MSG_OK) ||
         (gsm_read_logged(cc, fb, wait) == 0 && fb->message == MODEM_MSG_OK);
  }
  if (!ok) {
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 2);
    return -1;
  }
  const auto *conf = static_cast<const gsm_conf_t *>(connectorconf_driverconf(cf, c->driver));
  const std::string_view store = conf && conf->store ? conf->store : "";
  if (store == "ME") {
    gsm_send_logged(cc, fb, "AT+CPMS=\"ME\",\"ME\"");
    gsm_read_logged(cc, fb, wait);
    gsm_read_logged(cc, fb, wait);
  } else if (store == "SM") {
    gsm_send_logged(cc, fb, "AT+CPMS=\"SM\",\"SM\",\"SM\"");
    gsm_read_logged(cc, fb, wait);
  }
  gsm_send_logged(cc, fb, "AT+CMGF=0");
  if (gsm_read_logged(cc, fb, wait) != 0 || fb->message != MODEM_MSG_OK) {
    gsm_read_logged(cc, fb, wait);
  }
  if (fb->message != MODEM_MSG_OK) {
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 3);
    return -1;
  }
  connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc, logdata_create2(LOGDATA_OK, 0, nullptr));
  return 0;
}

int gsm_poll(connectorthread_t *ct, void *) {
  if (!ct || !ct->cc) return -1;
  connectorchild_t *cc = ct->cc;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s enter\n", __func__, name_of(cc));
  if (gsm_init(ct) != 0) return -1;
  FbRef ref(cc->FD);
  FaxData *fb = ref.fb;
  if (!fb) return -1;
  gsm_send_logged(cc, fb, "AT+CMGL=4");
  std::vector<gsmmessage_t> listed;
  int dropped = 0;
  char line[kLineMax], pdu[kLineMax];
  const int wait = line_ms.load();
  while (gsm_read_logged_line(cc, fb, line, sizeof line, wait) >= 0) {
    const std::string_view s(line);
    if (starts_with(s, "OK")) break;
    if (starts_with(s, "ERROR")) {
      CC_LOG(cc, XLOG_ERROR, "%s: %s Could not poll for messages, failed\n", __func__, name_of(cc));
      break;
    }
    if (!starts_with(s, "+CMGL:")) continue;
    CC_LOG(cc, XLOG_DEBUG, "%s: %s line=%s\n", __func__, name_of(cc), shown(line).c_str());
    int index = 0, stat = 0;
    if (gsm_parse_cmgl(line, &index, &stat) != 0) continue;
    const int n = gsm_read_logged_line(cc, fb, pdu, sizeof pdu, wait);
    if (n <= 0) continue;
    CC_LOG(cc, XLOG_DEBUG, "%s: %s index=%d, stat=%d\n", __func__, name_of(cc), index, stat);
    if (listed.size() < kMaxListed) {
      listed.push_back({index, stat, n, pdu});
    } else {
      dropped++;
      CC_LOG(cc, XLOG_ERROR, "%s: %s Max messages per session exceeded, %d!\n", __func__,
             name_of(cc), static_cast<int>(listed.size()) + dropped);
    }
  }
  for (const gsmmessage_t &m : listed) {
    bool settled = true;
    // Stored unsent or stored sent: our own outgoing copies, never a received message.
    if (m.stat != 2 && m.stat != 3) {
      const int code = receive_pdu(ct, m);
      if (code > 0 && std::find(std::begin(kRefusedForNow), std::end(kRefusedForNow), code) !=
                          std::end(kRefusedForNow)) {
        CC_LOG(cc, XLOG_INFO, "%s: %s message %d refused for now (%d), kept in the modem\n",
               __func__, name_of(cc), m.index, code);
        settled = false;
      }
    }
    if (settled) delete_stored(cc, fb, m.index);
  }
  return 0;
}

int gsm_send(connectorthread_t *ct, qepdu_t *pdu) {
  std::unique_ptr<qepdu_t, PduDeleter> unit(pdu);
  if (!pdu || !pdu->qe) return 0;
  if (!ct || !ct->cc || !ct->cc->connector) return 13;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  kyt::StackVbuf<640> text;
  gsm_sca_field(text.get(), c);
  const int submit = gsm_encode_qepdu(text.get(), ct, pdu);
  if (submit < 0) return 13;
  FbRef ref(cc->FD);
  FaxData *fb = ref.fb;
  if (!fb) return 13;
  char command[32];
  std::snprintf(command, sizeof command, "AT+CMGS=%d", submit / 2);
  if (gsm_send_logged(cc, fb, command) != 0) return 13;
  if (wait_prompt(cc, fb, prompt_ms.load()) < 0) return 13;
  if (pdulog_on(cc)) {
    connector_logpdu_line(cc, "%s Write: `%.*s' (destaddr `%s')\n", name_of(cc), text.len(),
                          text.data(), vbuf_notnull(&pdu->destaddr));
  }
  vbuf_appendbyte(text.get(), 26);  // Ctrl-Z ends the PDU
  if (xbwrite(fb, text.data(), text.len()) != text.len()) return 13;
  if (gsm_read_logged(cc, fb, sent_ms.load()) != 0 || fb->message == MODEM_MSG_ERROR) {
    CC_LOG(cc, XLOG_ERROR, "%s: %s bad response\n", __func__, name_of(cc));
    return 13;
  }
  if (starts_with(fb->msgtxt, "+CMS ERROR: ")) {
    CC_LOG(cc, XLOG_ERROR, "%s: %s modem error: `%s'\n", __func__, name_of(cc),
           shown(fb->msgtxt).c_str());
    return 13;
  }
  if (gsm_read_logged(cc, fb, final_ms.load()) != 0 || fb->message == MODEM_MSG_ERROR) return 13;
  gsm_read_logged(cc, fb, extra_ms.load());
  return 0;
}

void gsm_serve(connectorthread_t *ct) {
  if (!ct || !ct->cc || !ct->cc->connector) return;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  ct->flags |= CT_ROLE_READER | CT_ROLE_WRITER;
  int brk = 0, cont = 0;
  for (;;) {
    ct_update_for_outgoing(ct, &brk, &cont);
    if (brk) break;
    if (cont) continue;
    if (ct->state != OVKTHREADSTATE_BOUND && gsm_init(ct) != 0) {
      CC_LOG(cc, XLOG_ERROR, "%s: %s Could not init GSM modem\n", __func__, name_of(cc));
      continue;
    }
    check_pollreceive(ct, 0, nullptr);
    int take = CONNECTOR_TAKE_WAIT;
    while (QE *qe = ct_getqeorwait(ct, take, nullptr)) {
      take = 0;
      do {
        ct_update_for_outgoing(ct, &brk, &cont);
      } while (cont && !brk);
      if (brk) {
        connector_addqe(c, qe);  // untouched: back for the next pass or instance
        break;
      }
      const connectorconf_t *cf = connector_conf(c);
      throttle_control(cf->throttle, THROTTLETYPE_SEND, name_of(c));
      int event = CONNECTOR_EVENT_SEND;
      kyt::StackVbuf<256> errtext;
      const int rc = connector_send(ct, qe, &event, errtext.get());
      if (profiling_enabled()) {
        kyt::StackVbuf<160> what("sending message ");
        what.append(qe_id_s(qe));
        what.append(" on ");
        what.append(name_of(c));
        profiling_complete(qe_profiling(qe), what.get());
      }
      connector_after_send(ct, qe, DORV_SMSCOP_SEND, rc,
                           errtext.len() > 0 ? errtext.c_str() : nullptr,
                           rc == 0 ? CONNECTOR_SEND_ACKED : 0);
      if (rc != 0) break;
      cc->lastop = kyt::connector::monotonic_secs();
      pause_after_send(ct, cf->msgdelay);
    }
    brk = 0;
  }
}

}  // extern "C"
