/*
 * Turns what happens on a connector into one text line per event in the connector's own log file,
 * and on request into a database row. An event starts as a logdata_t record, which
 * connector_log_qepdu and connector_log_qe complete and pass down to connector_log, where the
 * level is tested, the line written, the row inserted and the record freed. logdata_printon has to
 * run before logdata_savedb, because it leaves the first part of the line in the record's notebuf,
 * from which the row takes its reason. The PDU log is separate: connector_logpdu answers with a
 * mask of destinations, and connector_logpdu_line and connector_logpdu_db serve one destination
 * each. State kept between calls is small: one spare record per thread and the registration with
 * the log manager.
 */
#include "connector/connectorlog.h"

#include <algorithm>
#include <bitset>
#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>

#include <kyt/dorvtype.h>
#include <kyt/memory.h>
#include "connector/connectorpriv.h"
#include "connector/connectorsplit.h"
#include "connector/connectortype.h"
#include "connector/protodriver.h"
#include "foundation/mutex.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dbprofile.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/storesettings.h"

using kyt::connector::name_of;

namespace {

// Indexed by the event number, so the order must stay that of connector_event_t. The same number
// is stored in the log table, so inserting a name in the middle would change the meaning of rows
// already written.
constexpr const char *connectorevents[] = {
    "CONNECT",  "DISCONNECT", "LOGIN",  "LOGOUT", "SEND",   "RECEIVE", "TRUNCATE", "REJECT",
    "EXECFAIL", "MAXFAIL",    "EXPIRE", "FILTER", "PLUGIN", "PACKET",  "QUERY",    "DELETE"};
constexpr int kEvents = static_cast<int>(sizeof connectorevents / sizeof connectorevents[0]);

// The order of this table is the order of the details in the line, not the order of the bits:
// LOGDATA_ORPHANED is 0x2 but comes last. LOGDATA_OK is missing because it is written as OK or ERR
// before the details.
constexpr struct {
  int flag;
  const char *name;
} kDetails[] = {{LOGDATA_BEGIN, "begin"},
                {LOGDATA_END, "end"},
                {LOGDATA_QUERY, "query"},
                {LOGDATA_DELETE, "delete"},
                {LOGDATA_MODIFY, "modify"},
                {LOGDATA_DLR, "dlr"},
                {LOGDATA_NOTIFICATION, "notification"},
                {LOGDATA_ORPHANED, "orphaned"}};

// The detail names and numbers take only a small part of this; the rest is for the escaped reason,
// which is cut when it is longer.
constexpr size_t kDetailsRoom = 1024;

// Values that the event line writes in hexadecimal.
bool hex_key(int key) {
  switch (key) {
    case DORV_KEY_UDH:
    case DORV_KEY_KEYWORD:
    case DORV_KEY_REFERENCES:
    case DORV_KEY_QUOTEDREPLY:
    case DORV_KEY_ITSSESSIONINFO:
    case DORV_KEY_XSER_EXTRA:
    case DORV_KEY_SMPP_PDU_HEADER:
    case DORV_KEY_SMPP_PDU_BODY:
    case DORV_KEY_SMPP_DLR_TEXT:
    case DORV_KEY_ORIGINAL_UDH:
    case DORV_KEY_HTTP_HEADERS:
      return true;
    default:
      return false;
  }
}

bool secret_key(int key) {
  return key == DORV_KEY_PASSWORD || key == DORV_KEY_NEWPASSWORD || key == DORV_KEY_AUTHCODE;
}

// A line in a fixed buffer: what does not fit is dropped whole (an escape is never cut in two),
// and the buffer keeps two bytes for the line feed and the NUL.
class LineWriter {
 public:
  // `room` counts text bytes only. logdata_printon subtracts the two bytes for the line end before
  // it passes the room, while its details buffer uses its full size because it gets no terminator.
  LineWriter(char *buf, size_t room) : buf_(buf), room_(room) {}

  void put(char c) {
    if (len_ < room_) {
      buf_[len_++] = c;
    } else {
      full_ = true;
    }
  }
  void put(std::string_view s) {
    // len_ stays at or below room_, so the subtraction cannot wrap. Unlike put_escaped, this
    // copies whatever part fits and may stop at any byte.
    const size_t n = std::min(s.size(), room_ - len_);
    memcpy(buf_ + len_, s.data(), n);
    len_ += n;
    if (n < s.size()) full_ = true;
  }
  // Decimal, at least `width` digits with leading zeros.
  void put_int(long long v, int width = 1) {
    char num[24];
    char *end = num + sizeof num, *p = end;
    // The negation is done in unsigned arithmetic, because the most negative value has no positive
    // counterpart in long long. Its 19 digits and sign fit num; a `width` above 23 would not. With
    // width 3, 17 becomes "017" and -7 becomes "-007".
    unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : v;
    do {
      *--p = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u > 0 || end - p < width);
    if (v < 0) *--p = '-';
    put(std::string_view(p, static_cast<size_t>(end - p)));
  }
  void put_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (char ch : bytes) {
      // Both digits of a byte are written or neither, so a cut value still holds whole bytes.
      if (room_ - len_ < 2) {
        full_ = true;
        return;
      }
      // A plain char may be signed, and a negative value would index before the digit table. Byte
      // 0xC4 gives "C4".
      const auto u = static_cast<unsigned char>(ch);
      buf_[len_++] = digits[u >> 4];
      buf_[len_++] = digits[u & 0xF];
    }
  }
  // Text from outside: control bytes and DEL as "\xNN", a backslash as "\\".
  void put_escaped(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    // Stops at the first piece that does not fit instead of trying shorter ones after it, so the
    // output is the escaped form of a prefix of the text. A line feed becomes the four bytes \x0a;
    // bytes from 0x80 up pass unchanged, which leaves UTF-8 text readable.
    for (char ch : text) {
      const auto u = static_cast<unsigned char>(ch);
      if (u < 0x20 || u == 0x7F) {
        const char esc[4] = {'\\', 'x', digits[u >> 4], digits[u & 0xF]};
        if (!put_whole(esc, 4)) return;
      } else if (ch == '\\') {
        if (!put_whole("\\\\", 2)) return;
      } else if (len_ < room_) {
        buf_[len_++] = ch;
      } else {
        full_ = true;
        return;
      }
    }
  }

  // Keeps the last n bytes of the room free for what must follow.
  void keep(size_t n) {
    // Adding keep_ first gives back the earlier reservation, so calls replace each other and do
    // not add up: with a room of 1024, keep(1) leaves 1023 and keep(0) makes it 1024 again.
    // Reserve while at least n bytes are still left.
    room_ = std::max(len_, room_ + keep_ - n);
    keep_ = n;
  }

  size_t size() const { return len_; }
  std::string_view view() const { return {buf_, len_}; }
  bool full() const { return full_; }

 private:
  bool put_whole(const char *s, size_t n) {
    if (room_ - len_ < n) {
      full_ = true;
      return false;
    }
    memcpy(buf_ + len_, s, n);
    len_ += n;
    return true;
  }

  char *buf_;
  size_t room_;
  size_t keep_ = 0;
  size_t len_ = 0;
  bool full_ = false;
};

// What the options of one line need.
struct PrintState {
  LineWriter *w;
  const QE *qe;
  // The most message bytes to print; zero or less leaves the message out.
  int logmessage;
  // Keys are written as keywords when set, otherwise as numbers of at least three digits.
  bool names;
  // Set for a login entry, whose values are then all masked.
  bool login;
};

std::string_view without_trailing_nuls(const char *text, int len) {
  // Only NULs at the end are dropped; one inside the value stays and is written by put_escaped as
  // \x00. `len` must not be negative.
  std::string_view v(text, static_cast<size_t>(len));
  while (!v.empty() && v.back() == '\0') v.remove_suffix(1);
  return v;
}

// HTTP headers with the credentials of an Authorization header replaced by "***".
void mask_authorization(std::string_view headers, vbuf_t *out) {
  constexpr std::string_view kName = "authorization:";
  while (!headers.empty()) {
    size_t end = headers.find('\n');
    // A line includes its own line feed; the last one may have none and then runs to the end of
    // the text.
    end = end == std::string_view::npos ? headers.size() : end + 1;
    std::string_view line = headers.substr(0, end);
    headers.remove_prefix(end);
    // The name has to stand at the start of the line with the colon right after it, and is
    // compared without regard to ASCII case.
    const bool named = line.size() >= kName.size() &&
                       std::equal(kName.begin(), kName.end(), line.begin(), [](char a, char b) {
                         return a == (b >= 'A' && b <= 'Z' ? b + 32 : b);
                       });
    if (!named) {
      kyt::append(out, line);
      continue;
    }
    // The name keeps its spelling and the line keeps its ending, so the next header stays on a
    // line of its own: "Authorization: Basic abc" with CR LF becomes "Authorization: ***" with CR
    // LF.
    kyt::append(out, line.substr(0, kName.size()));
    vbuf_append(out, " ***");
    if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") {
      vbuf_append(out, "\r\n");
    } else if (line.back() == '\n') {
      vbuf_append(out, "\n");
    }
  }
}

// Called by qe_foreach_option for each option of the entry; appends a space, the key, a colon and
// the value. Options without a value are left out entirely, key included.
void logdata_print_option(dorv_option_t *o, void *arg) {
  auto st = static_cast<PrintState *>(arg);
  const int key = o->key;
  if (key == DORV_KEY_HEADER || key == DORV_KEY_MESSAGE_NOT_PERSISTED) return;
  if (key == DORV_KEY_MESSAGE && st->logmessage <= 0) return;
  int len = 0;
  const char *text = dorv_option_get2(o, &len);
  if (!text || len <= 0) return;
  LineWriter &w = *st->w;
  w.put(' ');
  const char *keyword = st->names ? dorv_getkeyword(key) : nullptr;
  if (keyword) {
    w.put(keyword);
  } else {
    w.put_int(key, 3);
  }
  w.put(':');
  // Tested before the branches that print a value, so that the message and the headers of a login
  // entry are masked as well.
  if (st->login || secret_key(key)) {
    w.put("***");
    return;
  }
  if (key == DORV_KEY_MESSAGE) {
    const int messagelen = qe_option_getint(st->qe, DORV_KEY_MESSAGELEN, len);
    // The shown part is limited by the entry's stated length, the connector's setting and the
    // bytes really present. With a stated length of 160, a setting of 20 and 160 bytes present, 40
    // hex digits are written, followed by " 017:160", so a reader can tell that the message was
    // cut.
    const int shown = std::min({messagelen, st->logmessage, len});
    w.put_hex(std::string_view(text, static_cast<size_t>(shown)));
    w.put(" 017:");
    w.put_int(messagelen);
    return;
  }
  const std::string_view value = without_trailing_nuls(text, len);
  // Masking has to come before the conversion: hexadecimal hides nothing, and the header name
  // could no longer be found in it.
  if (key == DORV_KEY_HTTP_HEADERS) {
    kyt::StackVbuf<512> masked;
    mask_authorization(value, masked.get());
    w.put_hex(masked.view());
  } else if (hex_key(key)) {
    w.put_hex(value);
  } else if (key == DORV_CUSTOM_OPTION) {
    // The printed form of a custom option can still contain bytes from outside, so it goes through
    // the same escaping as plain text.
    kyt::StackVbuf<256> custom;
    dorv_option_print(o, custom.get(), DORV_FLAG_CUSTOM_OPTION);
    w.put_escaped(custom.view());
  } else {
    w.put_escaped(value);
  }
}

// The admission of an event line: LOGLEVEL, then the driver library's silence.
bool admitted(const connector_t *c, int level) {
  // The low four bits are the level; the mask removes facility bits that a caller may have
  // combined with it.
  if (connector_logcheck(c, level & 0x0F) != 1) return false;
  const connectorconf_t *cf = connector_conf(c);
  return !(cf->protodriver && (cf->protodriver->flags & PROTODRIVER_NO_CONNECTOR_LOG));
}

// One freed record per thread, handed to that thread's next logdata_create.
struct SpareRecord {
  // Owned by the thread: the destructor runs when the thread ends, so the parked record does not
  // leak. Copying is disabled because two owners would free the same record.
  logdata_t *ld = nullptr;
  SpareRecord() = default;
  SpareRecord(const SpareRecord &) = delete;
  SpareRecord &operator=(const SpareRecord &) = delete;
  ~SpareRecord() { ovk_free(ld); }
};
thread_local SpareRecord spare;

// ---- connectorlog rows ----

// The columns and values of one INSERT, each column at most once.
struct SqlState {
  // `columns` and `values` grow together, so the nth value belongs to the nth column. `added` has
  // one bit per key number, which makes the first writer of a column win; callers therefore add
  // the more important value first.
  DBH *dbh;
  const tableinfo_t *table;
  vbuf_t *columns;
  vbuf_t *values;
  std::bitset<256> added;
};

// Adds the column of `key` with the option's value quoted for the column's type; nothing when the
// key is no column of the table, has no keyword, or is there already.
void logdata_append_option(SqlState *s, const dorv_option_t *o) {
  const int key = o->key;
  // The first two tests keep the key inside the bitset: usable keys are 1 to 255.
  if (key <= 0 || key >= static_cast<int>(s->added.size()) || s->added.test(key)) return;
  const dorv_colinfo_t *col = tableinfo_findcol(s->table, key);
  const char *keyword = dorv_getkeyword(key);
  if (!col || !keyword) return;
  s->added.set(key);
  // One test serves both lists, because they get their first element in the same call.
  if (s->columns->len > 0) {
    vbuf_append(s->columns, ", ");
    vbuf_append(s->values, ", ");
  }
  // The column name is the keyword in lower case, RETCODE giving retcode. It goes in unquoted
  // because it comes from the keyword table and not from the entry's data.
  for (const char *p = keyword; *p; p++) {
    vbuf_appendbyte(s->columns, *p >= 'A' && *p <= 'Z' ? *p + 32 : *p);
  }
  db_appendquoted(s->dbh, s->values, o, col->valuetype);
}

// Wraps the number in a temporary option so that it passes the same column lookup, duplicate test
// and type-dependent quoting as an option of an entry.
void logdata_append_sql_int(SqlState *s, int key, int64_t value) {
  dorv_option_t o;
  dorv_option_init_with_key(&o, key);
  dorv_option_setint64(&o, value);
  logdata_append_option(s, &o);
  dorv_option_clear(&o);
}

void logdata_append_sql_time(SqlState *s, int key, time_t value) {
  dorv_option_t o;
  dorv_option_init_time(&o, key, value);
  logdata_append_option(s, &o);
  dorv_option_clear(&o);
}

void logdata_append_sql_str(SqlState *s, int key, const char *text, int len) {
  // An empty text adds no column and also leaves its key unmarked, so a later call could still
  // fill it.
  if (!text || len <= 0) return;
  dorv_option_t o;
  dorv_option_init_string(&o, key, text, len);
  logdata_append_option(s, &o);
  dorv_option_clear(&o);
}

void logdata_append_sql_vbuf(SqlState *s, int key, const vbuf_t *v) {
  if (v) logdata_append_sql_str(s, key, v->ptr, static_cast<int>(v->len));
}

// The entry's options, after the columns written from the event itself.
void append_entry_option(dorv_option_t *o, void *arg) {
  auto s = static_cast<SqlState *>(arg);
  switch (o->key) {
    // These describe the event and not the entry. Relying on the duplicate test would not be
    // enough: when the instance has no remote address, for example, REMOTEIP is still unmarked
    // here, and the entry's own value would appear as the address of the event.
    case DORV_KEY_SCTS:
    case DORV_KEY_REMOTEIP:
    case DORV_KEY_SMSCOP:
    case DORV_KEY_RETCODE:
    case DORV_KEY_CONNECTOR:
    case DORV_KEY_INSTANCE:
    case DORV_KEY_REASON:
    case DORV_KEY_UDH:
      return;
    // The text of the message is not stored, only its length. If the entry also has a MESSAGELEN
    // option, the one that comes first in the record is kept.
    case DORV_KEY_MESSAGE: {
      int len = 0;
      dorv_option_get2(o, &len);
      logdata_append_sql_int(s, DORV_KEY_MESSAGELEN, len);
      return;
    }
    default:
      logdata_append_option(s, o);
  }
}

// Returns a copy made under `userlock`, so the caller can build and run its statement after the
// lock is released. Empty when there is no instance, lock or address.
std::string remoteip_of(connectorchild_t *cc) {
  if (!cc || !cc->userlock) return {};
  kyt::MutexLock guard(cc->userlock);
  return cc->remoteip ? cc->remoteip : "";
}

// ---- the connectors' share of the log manager ----

void log_repeated(connectorchild_t *cc, int flags, const char *text) {
  // The text is passed as an argument and not as the format, so a percent sign in it is harmless.
  CC_LOG(cc, flags, "%s\n", text);
}

// Names the files of the connectors that rotate with the global period.
void rotate_participant(void *, log_rotate_file_t rename_file, void *rotation) {
  // Works on a copy of the connector list, which is freed at the end.
  pbuf_t *all = connectors_copy();
  for (int i = 0; i < pbuf_size(all); i++) {
    auto c = static_cast<connector_t *>(pbuf_getat(all, i));
    const rotate_params_t *rp = kyt::connector::rotation_of(c);
    // A connector with a rotation period of its own is left out, otherwise its files would also be
    // renamed at the global period.
    if (rp && kyt::connector::load_relaxed(rp->secs) > 0) continue;
    for (int facility : {XLOG_CONNECTOR, XLOG_PDU, XLOG_WUXA})
      rename_file(facility, c->name, rotation);
  }
  pbuf_free(all);
}

}  // namespace

extern "C" {

logdata_t *logdata_create1(int flags, int errcode) {
  return logdata_create2(flags, errcode, nullptr);
}

logdata_t *logdata_create2(int flags, int errcode, const char *reason) {
  // The spare is taken out of its slot before use, so a second record created while this one is
  // alive gets memory of its own.
  logdata_t *ld = spare.ld;
  if (ld) {
    spare.ld = nullptr;
  } else {
    ld = static_cast<logdata_t *>(ovk_malloc(sizeof(logdata_t)));
  }
  // A reused record still holds the values of its last event, so every field is set here; a new
  // field in logdata_t needs a line here too.
  ld->errcode = errcode;
  ld->flags = flags;
  ld->reason = reason && *reason ? reason : nullptr;
  ld->qe = nullptr;
  ld->qepdu = nullptr;
  ld->udhbuf = nullptr;
  // notebuf starts out pointing into the record itself, so a logdata_t must not be copied by
  // value.
  vbuf_initbuf(&ld->notebuf, ld->notedata, sizeof ld->notedata);
  return ld;
}

void logdata_free(logdata_t *ld) {
  if (!ld) return;
  if (ld->udhbuf) vbuf_destroy_ptr(&ld->udhbuf);
  // Only a note that outgrew its inline storage holds memory.
  if (ld->notebuf.ptr != ld->notedata) vbuf_freeptr(&ld->notebuf);
  // What the record owned is released by now, so a parked record holds no other memory. A thread
  // that already has a spare frees this one.
  if (!spare.ld) {
    spare.ld = ld;
  } else {
    ovk_free(ld);
  }
}

const char *connector_eventname(int event) {
  return event >= 0 && event < kEvents ? connectorevents[event] : "";
}

int logdata_printon(connectorchild_t *cc, logdata_t *ld, int event, const char *stamp, char *line,
                    int size) {
  if (!line || size <= 0) return 0;
  if (size < 2) {
    line[0] = '\0';
    return 0;
  }
  // For a size of 2048 this gives 2046 bytes of text; the line feed makes 2047 and the NUL fills
  // the buffer.
  const size_t room = std::min(static_cast<size_t>(size), size_t{CONNECTOR_LOG_LINE_MAX + 1}) - 2;
  LineWriter w(line, room);
  w.put(stamp ? stamp : "");
  w.put(" (");
  w.put_int(cc ? cc->instance : -1);
  w.put(") ");
  w.put(connector_eventname(event));
  w.put(ld && (ld->flags & LOGDATA_OK) ? " OK" : " ERR");
  if (ld) {
    char detailbuf[kDetailsRoom];
    // The details are collected on their own first, so that the parentheses are written only when
    // there is something to put between them.
    LineWriter d(detailbuf, sizeof detailbuf);
    auto next = [&d] {
      if (d.size() > 0) d.put(',');
    };
    for (const auto &detail : kDetails) {
      if (!(ld->flags & detail.flag)) continue;
      next();
      d.put(detail.name);
    }
    // An entry attached directly takes precedence over the one reached through the unit.
    const QE *qe = ld->qe ? ld->qe : ld->qepdu ? ld->qepdu->qe : nullptr;
    if (ld->qepdu) {
      next();
      d.put("pdu=");
      d.put_int(ld->qepdu->seqno);
      d.put('/');
      // Unit 2 of an entry with PDUSEQMAX 3 is written as pdu=2/3; an unknown or negative total is
      // written as 0.
      d.put_int(qe ? std::max(qe_option_getint(qe, DORV_KEY_PDUSEQMAX, 0), 0) : 0);
    }
    // A failure shows its code even without a reason, and a success shows it only with one: code 8
    // gives info="8", and with the reason busy info="8 busy".
    if (ld->reason || !(ld->flags & LOGDATA_OK)) {
      next();
      d.put("info=\"");
      d.put_int(ld->errcode);
      if (ld->reason) {
        // A long reason is cut; the closing quote always fits.
        d.keep(1);
        d.put(' ');
        d.put_escaped(ld->reason);
        d.keep(0);
      }
      d.put('"');
    }
    if (d.size() > 0) {
      w.put(" (");
      w.put(d.view());
      w.put(')');
    }
    // Taken before the options are written, because the row stores those in columns of their own.
    // The text is appended, so formatting the same record twice would leave it in the note twice.
    kyt::append(&ld->notebuf, w.view());
    if (qe) {
      const connectorconf_t *cf = cc && cc->connector ? connector_conf(cc->connector) : nullptr;
      const int32_t flags3 = cc ? connector_getflags(cc->connector, 2) : 0;
      // Without connector settings the message limit is 0 and the message is left out.
      PrintState st{&w, qe, cf ? cf->logmessage : 0, (flags3 & CONNECTOR_FLAG3_LOG_NAMES) != 0,
                    qe_option_getint(qe, DORV_KEY_MSGTYPE, 1) == DORV_MSGTYPE_LOGIN};
      qe_foreach_option(const_cast<QE *>(qe), logdata_print_option, &st);
    }
  }
  // The two bytes held back from the writer are used here, so a line that was cut still ends with
  // its line feed.
  size_t n = w.size();
  line[n++] = '\n';
  line[n] = '\0';
  return static_cast<int>(n);
}

void logdata_savedb(connectorchild_t *cc, logdata_t *ld, int event, time_t when) {
  dbprofile_t *profile = globalprofile;
  if (!profile || !ld) return;
  const tableinfo_t *table = tableinfo_find("CONNECTORLOG");
  kyt::DbHandle handle(profile);
  DBH *dbh = handle.get();
  if (!dbh || !table) return;
  kyt::Vbuf columns, values;
  // The event's own values are added before the entry's options, and the first value of a column
  // is the one that stays.
  SqlState s{dbh, table, columns.get(), values.get(), {}};
  logdata_append_sql_int(&s, DORV_KEY_INSTANCE, cc ? cc->instance : -1);
  logdata_append_sql_int(&s, DORV_KEY_RETCODE, ld->errcode);
  logdata_append_sql_int(&s, DORV_KEY_SMSCOP, event);
  logdata_append_sql_time(&s, DORV_KEY_SCTS, when);
  const char *name = cc && cc->connector ? cc->connector->name : "";
  logdata_append_sql_str(&s, DORV_KEY_CONNECTOR, name, static_cast<int>(strlen(name)));
  const std::string ip = remoteip_of(cc);
  logdata_append_sql_str(&s, DORV_KEY_REMOTEIP, ip.data(), static_cast<int>(ip.size()));
  // Filled by logdata_printon; a record that was not formatted first has an empty note and gets no
  // reason column.
  logdata_append_sql_vbuf(&s, DORV_KEY_REASON, &ld->notebuf);
  QE *qe = ld->qe ? ld->qe : ld->qepdu ? ld->qepdu->qe : nullptr;
  if (qe) qe_foreach_option(qe, append_entry_option, &s);
  // Comes after the options, so a PDUSEQ in the entry itself takes precedence over the unit's
  // number.
  if (ld->qepdu) logdata_append_sql_int(&s, DORV_KEY_PDUSEQ, ld->qepdu->seqno);
  kyt::Vbuf sql("INSERT INTO ");
  db_appendtablename(sql.get(), "connectorlog");
  sql.append(" (");
  vbuf_appendbuf(sql.get(), columns.get());
  sql.append(") VALUES (");
  vbuf_appendbuf(sql.get(), values.get());
  sql.append(")");
  dbh_run_sql(dbh, sql.get());
}

void connector_log(int level, connector_event_t event, connectorchild_t *cc, logdata_t *ld) {
  if (!ld) return;
  connector_t *c = cc ? cc->connector : nullptr;
  // The record belongs to this function from the call on, so the refusal has to free it too.
  if (!c || !admitted(c, level)) {
    logdata_free(ld);
    return;
  }
  char stamp[32];
  time_t now = 0;
  // The text stamp and the time come from one call, which gives the file line and the row the same
  // moment.
  log_gettime(stamp, &now);
  char line[CONNECTOR_LOG_LINE_MAX + 1];
  logdata_printon(cc, ld, event, stamp, line, sizeof line);
  // The file first: a failing statement loses the row only.
  xlogconnector(XLOG_CONNECTOR | (level & 0x0F), c->name, kyt::connector::rotation_of(c), line,
                now);
  const int32_t mask = connector_conf(c)->logdb_mask;
  // The range test comes before the shift, which is defined only for 0 to 31. RECEIVE, event 5, is
  // bit 0x20.
  if (globalprofile && event >= 0 && event < 32 && (mask & (int32_t{1} << event))) {
    logdata_savedb(cc, ld, event, now);
  }
  logdata_free(ld);
}

void connector_log_qe(connectorchild_t *cc, connector_event_t event, QE *qe, logdata_t *ld) {
  if (!ld) return;
  // A refused line costs the level test alone.
  if (!cc || connector_logcheck(cc->connector, XLOG_INFO) != 1) {
    logdata_free(ld);
    return;
  }
  if (qe) {
    // An entry without a type counts as a normal message and gets no extra detail.
    switch (qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL)) {
      case DORV_MSGTYPE_TUNNEL_DLR:
        logdata_free(ld);
        return;
      case DORV_MSGTYPE_DLR:
        ld->flags |= LOGDATA_DLR;
        break;
      case DORV_MSGTYPE_QUERY_RESP:
        ld->flags |= LOGDATA_QUERY;
        break;
      case DORV_MSGTYPE_DELETE_RESP:
        ld->flags |= LOGDATA_DELETE;
        break;
      case DORV_MSGTYPE_MODIFY:
        ld->flags |= LOGDATA_MODIFY;
        break;
      default:
        break;
    }
  }
  ld->qe = qe;
  connector_log(XLOG_INFO, event, cc, ld);
}

void connector_log_qepdu(connectorchild_t *cc, struct qepdu_s *qepdu, logdata_t *ld) {
  if (!ld) return;
  // Set before the call below, which may free the record. The entry is passed along as well, so
  // its type adds the same detail as in any other event.
  ld->qepdu = qepdu;
  connector_log_qe(cc, CONNECTOR_EVENT_SEND, qepdu ? qepdu->qe : nullptr, ld);
}

int connectorinfo_logcheck(const connectorinfo_t *info, int flags) {
  if (!info) return 1;
  // A higher number means more detail: a record with level 4 admits levels 0 to 4 and refuses 6.
  return info->loglevel < (flags & 0x0F) ? 0 : 1;
}

int connector_logpdu(connectorchild_t *cc) {
  connector_t *c = cc ? cc->connector : nullptr;
  if (!c) return 0;
  // One copy of the flag words serves both tests.
  int32_t words[3];
  connector_get_all_flags(c, words);
  int mask = 0;
  if ((words[0] & CONNECTOR_FLAG_LOGPDU) || kyt::connector::load_relaxed(c->loglevel) > XLOG_INFO) {
    mask |= CONNECTOR_LOGPDU_FILE;
  }
  bool dropped = false;
  if (words[1] & CONNECTOR_FLAG2_LOGPDUDB) {
    if (globalprofile) {
      mask |= CONNECTOR_LOGPDU_DB;
    } else {
      // Warned once: the first to clear the bit.
      kyt::MutexLock guard(c->flaglock);
      // fetch_and returns the word as it was before, so of several threads arriving together only
      // the one that really cleared the bit sees it set and warns.
      dropped = c->flags2.fetch_and(~CONNECTOR_FLAG2_LOGPDUDB) & CONNECTOR_FLAG2_LOGPDUDB;
    }
  }
  // The warning is written after the block above has released `flaglock`, so the lock is not held
  // while logging.
  if (dropped) {
    CC_LOG(cc, XLOG_WARNING, "%s: %s LOGPDUDB requires a default DB profile\n", __func__,
           name_of(cc));
  }
  return mask;
}

void connector_logpdu_line(connectorchild_t *cc, const char *format, ...) {
  connector_t *c = cc ? cc->connector : nullptr;
  // Tested before formatting, so a refused line does not cost the work of building its text.
  if (!c || connector_logcheck(c, XLOG_PDU | XLOG_INFO) != 1) return;
  va_list ap;
  va_start(ap, format);
  char stack[1024];
  va_list again;
  // The first vsnprintf uses up `ap`, so a second pass over the arguments needs its own copy.
  va_copy(again, ap);
  const int n = vsnprintf(stack, sizeof stack, format, ap);
  std::string heap;
  const char *text = stack;
  // The returned length excludes the NUL: 1023 characters still fit the stack buffer, while 1024
  // need the second pass with 1025 bytes on the heap.
  if (n >= static_cast<int>(sizeof stack)) {
    heap.resize(static_cast<size_t>(n) + 1);
    vsnprintf(heap.data(), heap.size(), format, again);
    text = heap.c_str();
  }
  va_end(again);
  va_end(ap);
  // A formatting error writes nothing; the test stands after both va_end calls so that they run on
  // this path too.
  if (n < 0) return;
  // The finished text goes through "%s", because PDU content may contain percent signs.
  xlog_cb3(kyt::connector::logcheck_cc, cc, c->name, kyt::connector::rotation_of(c),
           XLOG_PDU | XLOG_INFO, "%s", text);
}

void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const char *operation, const char *pdu) {
  dbprofile_t *profile = globalprofile;
  if (!profile || !cc) return;
  kyt::DbHandle handle(profile);
  DBH *dbh = handle.get();
  if (!dbh) return;
  time_t secs;
  long usecs;
  xgettime2(&secs, &usecs);
  struct tm tm;
  // If the conversion fails, the zeroed fields give "1900-01-00 00:00:00", so the statement is
  // still built from defined values.
  if (!localtime_r(&secs, &tm)) memset(&tm, 0, sizeof tm);
  char created[80];  // room for any int the fields could hold: no truncation warning
  snprintf(created, sizeof created, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  kyt::Vbuf sql("INSERT INTO ");
  db_appendtablename(sql.get(), "pdulog");
  sql.append(" (created, msecs, rw, connector, instance, operation");
  // The optional columns must be added under the same conditions and in the same order as their
  // values below, or the values would shift to the wrong columns.
  if (trn >= 0) sql.append(", trn");
  if (status >= 0) sql.append(", status");
  sql.append(", pdu) VALUES (");
  db_appendstring(dbh, sql.get(), created);
  sql.append(", ");
  // Microseconds to whole milliseconds: 123456 is stored as 123.
  vbuf_appendint(sql.get(), usecs / 1000);
  sql.append(", ");
  db_appendstring(dbh, sql.get(), incoming ? "R" : "W");
  sql.append(", ");
  db_appendstring(dbh, sql.get(), cc->connector ? cc->connector->name : "");
  sql.append(", ");
  vbuf_appendint(sql.get(), cc->instance);
  sql.append(", ");
  db_appendstring(dbh, sql.get(), operation ? operation : "");
  if (trn >= 0) {
    sql.append(", ");
    vbuf_appendint(sql.get(), trn);
  }
  if (status >= 0) {
    sql.append(", ");
    vbuf_appendint(sql.get(), status);
  }
  sql.append(", ");
  db_appendstring(dbh, sql.get(), pdu ? pdu : "");
  sql.append(")");
  dbh_run_sql(dbh, sql.get());
}

void connector_logpdu_connection(connectorchild_t *cc, int event, int incoming, int error,
                                 const char *remoteip, const kyt_ipaddr_t *addr,
                                 const char *remoteport, const char *tlsversion) {
  if (event != CONNECTOR_EVENT_CONNECT && event != CONNECTOR_EVENT_DISCONNECT) return;
  // Asked first, so that nothing is built when neither destination is on.
  const int mask = connector_logpdu(cc);
  if (!mask) return;
  using kyt::connector::append_escaped;
  const std::string_view ip = remoteip ? remoteip : "";
  std::string peer;
  // A colon means an IPv6 address, which needs brackets to keep its own colons apart from the one
  // before the port, as in [::1]:80.
  if (ip.find(':') != std::string_view::npos) {
    peer += '[';
    append_escaped(peer, ip);
    peer += ']';
  } else {
    append_escaped(peer, ip);
  }
  if (remoteport && *remoteport) {
    peer += ':';
    append_escaped(peer, remoteport);
  }
  if (addr && addr->addrlen > 0) {
    char numeric[64] = "";
    xinet_ntoa(reinterpret_cast<const struct sockaddr *>(&addr->addr), numeric, sizeof numeric);
    // Adds the address actually reached when a host name, or another spelling of the address, was
    // given.
    if (*numeric && ip != numeric) {
      peer += " at ";
      peer += numeric;
    }
  }
  std::string text;
  if (event == CONNECTOR_EVENT_DISCONNECT) {
    text = "Disconnected";
    if (!peer.empty()) text += " from " + peer;
  } else {
    text = incoming ? "Incoming connection" : error ? "Connection" : "Connected";
    if (!peer.empty()) text += (incoming ? " from " : " to ") + peer;
    if (error) {
      text += incoming ? " rejected with " : " failed with ";
      // Zero was ruled out above, so this branch means a negative error: -111 is written as "errno
      // 111", while 5 becomes "DORV error 5". Widening before the negation keeps the smallest int
      // from overflowing.
      text += error <= 0 ? "errno " + std::to_string(-static_cast<long long>(error))
                         : "DORV error " + std::to_string(error);
    } else {
      if (incoming) text += " accepted";
      if (tlsversion && *tlsversion) {
        text += ", using SSL protocol `";
        append_escaped(text, tlsversion);
        text += "'";
      }
      char thread[17];
      log_threadid(thread);
      text += ", handled by thread ";
      text += thread;
    }
  }
  if (mask & CONNECTOR_LOGPDU_FILE) connector_logpdu_line(cc, "%s %s\n", name_of(cc), text.c_str());
  // In the table the whole sentence goes into the operation column; the two -1 leave out trn and
  // status, and the PDU text is empty.
  if (mask & CONNECTOR_LOGPDU_DB) connector_logpdu_db(cc, 0, -1, -1, text.c_str(), "");
}

void connector_log_init(void) {
  periodic_set_instance_log(log_repeated);
  // Withdrawing first means that a repeated call still leaves a single registration, so files are
  // not renamed twice per rotation.
  log_rotate_unregister(rotate_participant, nullptr);
  log_rotate_register(rotate_participant, nullptr);
}

void connector_log_shutdown(void) { log_rotate_unregister(rotate_participant, nullptr); }

}  // extern "C"
