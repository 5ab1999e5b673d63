// SMPP delivery receipts: the receipt pattern and the two receipt forms, the status maps between
// SMPP message states, receipt status words and DORV statuses, and the UCP-to-SMPP error map.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <kyt/qetype.h>
#include "connector/connectorpriv.h"
#include "connector/connectortype.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/tcdriver.h"
#include "policy/dlrtype.h"
#include "smsc/smpp.h"
#include "smsc/smpp_session.h"

namespace {

// Groups: 1 id, 2 submit date, 3 done date, 4 status word, 5 err, 6 MCC, 7 MNC, 8 text. Only id,
// done date and stat are required, so "id:7 done date:2401011200 stat:DELIVRD" matches with groups
// 2 and 5 to 8 unset. Adding or moving a group means changing `fields` and the group numbers in
// smpp_handle_dlr_body_normal, and SMPP_DLR_GROUPS.
constexpr char kReceiptPattern[] =
    "id:([^ ]*)(?: *sub:[^ ]* *dlvrd:[^ ]*)?(?: *[sS]ubmit date:([^ ]*))? *done date:([^ ]*) "
    "*stat:([^ ]*)(?: *err:([^ ]*))?(?: MCC:([^ ]*) MNC:([^ ]*) IMSI:[^ ]*)?(?: +[tT]ext:(.*)$)?";

// Receipts come from outside: bound the work one match may do.
constexpr uint32_t kMatchLimit = 1000000;
// A match that runs over a limit ends with a negative PCRE2 code, which smpp_match_dlr_body
// returns like any other failed match.
constexpr uint32_t kDepthLimit = 10000;

// Serialises compiling and freeing only. Matching takes no lock and reads the two atomics below.
std::mutex compile_lock;
std::atomic<pcre2_code *> pattern{nullptr};
std::atomic<pcre2_match_context *> match_context{nullptr};

// Match data of the calling thread, sized for every group of the pattern, freed with the thread.
struct ThreadMatchData {
  pcre2_match_data *md = nullptr;
  ~ThreadMatchData() {
    if (md) pcre2_match_data_free(md);
  }
  pcre2_match_data *get() {
    // The count covers group 0, the whole match, as well. With too few pairs pcre2_match would
    // return 0, which smpp_match_dlr_body turns into a failure.
    if (!md) md = pcre2_match_data_create(SMPP_DLR_GROUPS, nullptr);
    return md;
  }
};
thread_local ThreadMatchData thread_match_data;

struct Word {
  const char *word;
  int status;
  bool comverse;  // known to the fixed-width form too
};
// Several words share a status, so the table reads words into statuses only;
// smpp_statustextfromdorv picks the word for the other direction. Comparison is exact, including
// case.
constexpr Word kWords[] = {
    {"DELIVRD", DORV_STATUS_DELIVERED, true}, {"UNDELIV", DORV_STATUS_FAILED, true},
    {"FAILED", DORV_STATUS_FAILED, true},     {"UNKNOWN", DORV_STATUS_FAILED, false},
    {"EXPIRED", DORV_STATUS_EXPIRED, true},   {"DELETED", DORV_STATUS_DELETED, true},
    {"REJECTD", DORV_STATUS_REJECTED, true},  {"BUFFERD", DORV_STATUS_RELAYED, false},
    {"ACCEPTD", DORV_STATUS_RELAYED, false},  {"ENROUTE", DORV_STATUS_RELAYED, true},
};

// UCP error -> SMPP status; the errors of a range share one status.
struct UcpRange {
  int first, last, status;
};
// Both ends of a range are included: {3, 4, 3} gives errors 3 and 4 the status 3. The ranges do
// not overlap, and errors 39 to 102 get no entry.
constexpr UcpRange kUcpToSmpp[] = {
    {1, 1, 8},     {2, 2, 255},   {3, 4, 3},     {5, 5, 100},    {6, 6, 11},
    {7, 7, 13},    {8, 11, 255},  {12, 13, 6},   {14, 21, 255},  {22, 22, 98},
    {23, 23, 21},  {24, 24, 194}, {25, 25, 255}, {26, 26, 21},   {27, 27, 12},
    {28, 30, 255}, {31, 32, 21},  {33, 38, 255}, {103, 103, 21}, {104, 104, 20},
};

const char *name_of(const smpp_ctx_t *ctx) { return ctx && ctx->nameno ? ctx->nameno : ""; }

// An unset group and one that matched nothing both come back empty, so callers need only test for
// empty.
std::string_view group(const smpp_dlr_match_t &m, int g) {
  return m.start[g] ? std::string_view(m.start[g], static_cast<size_t>(m.len[g])) : "";
}

void set(vbuf_t *b, std::string_view v) {
  vbuf_init(b);
  vbuf_append2(b, v.data(), static_cast<int>(v.size()));
}

// A receipt date, logged when it does not parse. Dates are short: a longer text cannot parse.
time_t parse_date(const smpp_ctx_t *ctx, const char *caller, const char *which,
                  std::string_view text) {
  kyt::StackVbuf<32> copy;
  vbuf_append2(copy.get(), text.data(), static_cast<int>(std::min<size_t>(text.size(), 31)));
  // The copy holds at most 31 bytes plus the NUL. A longer text is refused by its real length,
  // since parsing the shortened copy could accept a date that merely begins well.
  const time_t t = text.size() > 31 ? -1 : smpp_parsedate(copy.c_str());
  if (t == -1) {
    xlog(XLOG_DLR | XLOG_DEBUG, "%s: %s bad %s date `%s'\n", caller, name_of(ctx), which,
         kyt::LogText(copy.view()).c_str());
  }
  return t;
}

// sscanf's "%N[set]" over counted bytes: at least one and at most `max` bytes of the set.
bool scan(const char *&p, const char *end, int max, bool (*in_set)(char), std::string_view *out) {
  const char *start = p;
  while (p < end && p - start < max && in_set(*p)) p++;
  *out = std::string_view(start, static_cast<size_t>(p - start));
  // On success `p` has moved past the field, ready for the next call; on failure it has not moved.
  return p > start;
}
bool digit(char c) { return c >= '0' && c <= '9'; }
bool capital(char c) { return c >= 'A' && c <= 'Z'; }

struct ScanField {
  int max;
  bool (*in_set)(char);
};
// The widths are maxima and add up to 46. Digit fields touch, so each takes as many digits as it
// may: "0000000012" "001" "001" "2401011200" "2401011205" "DELIVRD" "000", written without gaps,
// splits correctly only because the leading fields are zero-padded to full width.
constexpr ScanField kComverse[] = {{10, digit}, {3, digit},   {3, digit}, {10, digit},
                                   {10, digit}, {7, capital}, {3, digit}};
constexpr int kComverseCount = sizeof kComverse / sizeof kComverse[0];

}  // namespace

extern "C" {

// Not reversible: QUEUED and RELAYED become 1, which smpp_statustodorv reads as INPROCESS, and
// CANCELED becomes 4, which it reads as DELETED. A status not listed gives 7.
int smpp_statusfromdorv(int status) {
  switch (status) {
    case DORV_STATUS_DELIVERED:
      return 2;
    case DORV_STATUS_INPROCESS:
    case DORV_STATUS_QUEUED:
    case DORV_STATUS_RELAYED:
      return 1;
    case DORV_STATUS_FAILED:
      return 5;
    case DORV_STATUS_DELETED:
    case DORV_STATUS_CANCELED:
      return 4;
    case DORV_STATUS_EXPIRED:
      return 3;
    case DORV_STATUS_REJECTED:
      return 8;
    default:
      return 7;
  }
}

// Coarser than the numeric map: INPROCESS and QUEUED have no word of their own and give UNKNOWN,
// while RELAYED gives BUFFERD.
const char *smpp_statustextfromdorv(int status) {
  switch (status) {
    case DORV_STATUS_DELIVERED:
      return "DELIVRD";
    case DORV_STATUS_FAILED:
      return "UNDELIV";
    case DORV_STATUS_DELETED:
    case DORV_STATUS_CANCELED:
      return "DELETED";
    case DORV_STATUS_EXPIRED:
      return "EXPIRED";
    case DORV_STATUS_REJECTED:
      return "REJECTD";
    case DORV_STATUS_RELAYED:
      return "BUFFERD";
    default:
      return "UNKNOWN";
  }
}

// States 5 and 7 both count as failed. A number outside 1 to 8 gives DORV_STATUS_UNKNOWN, which is
// still a status and not the "no match" 0 of smpp_receipt_status.
int smpp_statustodorv(int message_state) {
  switch (message_state) {
    case 1:
      return DORV_STATUS_INPROCESS;
    case 2:
      return DORV_STATUS_DELIVERED;
    case 3:
      return DORV_STATUS_EXPIRED;
    case 4:
      return DORV_STATUS_DELETED;
    case 5:
      return DORV_STATUS_FAILED;
    case 6:
      return DORV_STATUS_RELAYED;
    case 7:
      return DORV_STATUS_FAILED;
    case 8:
      return DORV_STATUS_REJECTED;
    default:
      return DORV_STATUS_UNKNOWN;
  }
}

// A negative `len` means `word` is NUL-terminated. The result 0 means the word is missing or
// unknown. A nonzero `comverse` narrows the table: BUFFERD gives RELAYED with 0, but 0 with 1.
int smpp_receipt_status(const char *word, int len, int comverse) {
  if (!word) return 0;
  const std::string_view w(word, len < 0 ? std::strlen(word) : static_cast<size_t>(len));
  for (const Word &k : kWords) {
    if (w == k.word && (k.comverse || !comverse)) return k.status;
  }
  return 0;
}

int smpp_initialize_regexps(void) {
  std::lock_guard<std::mutex> guard(compile_lock);
  // Repeated calls are harmless: the first compiled pattern stays, and later calls return 0.
  if (pattern.load(std::memory_order_acquire)) return 0;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kReceiptPattern),
                                   PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(error, text, sizeof text);
    xlog(XLOG_ERROR, "%s: receipt pattern does not compile at %zu: %s\n", __func__,
         static_cast<size_t>(offset), reinterpret_cast<const char *>(text));
    return -1;
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter matches the same
  pcre2_match_context *mc = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(mc, kMatchLimit);
  pcre2_set_depth_limit(mc, kDepthLimit);
  // The context is stored before the pattern because readers test the pattern first. A thread that
  // sees the pattern is then sure to find the context with its limits.
  match_context.store(mc, std::memory_order_release);
  pattern.store(code, std::memory_order_release);
  return 0;
}

// No match may be running in any thread, since matching holds no lock and would go on using freed
// memory. The pointers become null, so later matches fail with -1 until smpp_initialize_regexps
// compiles again.
void smpp_cleanup(void) {
  std::lock_guard<std::mutex> guard(compile_lock);
  pcre2_code_free(pattern.exchange(nullptr));
  pcre2_match_context_free(match_context.exchange(nullptr));
}

int smpp_match_dlr_body(const char *text, int len, smpp_dlr_match_t *m) {
  // Cleared before any check, so after a failure all groups are empty. smpp_handle_dlr_body_normal
  // ignores the return value and relies on this.
  if (m) *m = smpp_dlr_match_t{};
  pcre2_code *code = pattern.load(std::memory_order_acquire);
  if (!code || !text || len < 0 || !m) return -1;
  pcre2_match_data *md = thread_match_data.get();
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text), static_cast<size_t>(len), 0,
                             0, md, match_context.load(std::memory_order_acquire));
  if (rc <= 0) return rc == 0 ? -1 : rc;
  const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
  // `rc` is the highest group set plus one, not the number of groups set. With id, done date and
  // stat alone it is 5, and group 2 is skipped below as unset. The stored pointers lie in `text`,
  // so `m` is valid only as long as that is.
  for (int g = 0; g < rc && g < SMPP_DLR_GROUPS; g++) {
    if (ov[2 * g] == PCRE2_UNSET) continue;
    m->start[g] = text + ov[2 * g];
    m->len[g] = static_cast<int>(ov[2 * g + 1] - ov[2 * g]);
  }
  return rc;
}

time_t smpp_parsedate(const char *text) {
  const time_t t = calc_parsetime(text, &smpp_time_format);
  // A parse result of 0 counts as failure too, so callers have one value, -1, to test.
  return t == 0 ? -1 : t;
}

int smpp_handle_dlr_body_normal(const smpp_ctx_t *ctx, dlrinfo_t *info) {
  if (!info) return 0;
  const std::string_view text(info->mess ? info->mess : "",
                              info->mess && info->messlen > 0 ? info->messlen : 0);
  // The pattern itself is not anchored and would find "id:" further on; this check ties it to the
  // start of the text.
  if (text.size() <= 3 || text.substr(0, 3) != "id:") {
    xlog(XLOG_DLR | XLOG_DEBUG, "%s: %s message format doesn't match the normal SMPP format\n",
         __func__, name_of(ctx));
    return 0;
  }
  smpp_dlr_match_t m;
  smpp_match_dlr_body(text.data(), static_cast<int>(text.size()), &m);
  // Indexed by group number. The null entries are the whole match and the two dates, which are
  // parsed separately below.
  vbuf_t *const fields[SMPP_DLR_GROUPS] = {nullptr,    &info->keyword,    nullptr,
                                           nullptr,    &info->statustext, &info->err,
                                           &info->mcc, &info->mnc,        &info->infotext};
  for (int g = 1; g < SMPP_DLR_GROUPS; g++) {
    if (fields[g] && m.len[g] > 0) set(fields[g], group(m, g));
  }
  const std::string_view submitted = group(m, 2), done = group(m, 3);
  if (log_get_xloglevel() >= XLOG_DEBUG || log_get_dlr_loglevel() >= XLOG_DEBUG) {
    // The groups stop at blanks only: a centre's line feed would otherwise start a forged line.
    xlog(XLOG_DLR | XLOG_DEBUG,
         "%s: %s id `%s' submit date `%s' done date `%s' stat `%s' err `%s' mcc `%s' mnc `%s' "
         "text `%s'\n",
         __func__, name_of(ctx), kyt::LogText(&info->keyword).c_str(),
         kyt::LogText(submitted).c_str(), kyt::LogText(done).c_str(),
         kyt::LogText(&info->statustext).c_str(), kyt::LogText(&info->err).c_str(),
         kyt::LogText(&info->mcc).c_str(), kyt::LogText(&info->mnc).c_str(),
         kyt::LogText(&info->infotext).c_str());
  }
  const int status = smpp_receipt_status(m.start[4], m.len[4], 0);
  // The fields set above stay filled although the form is reported as not handled: smpp_handle_dlr
  // quotes `statustext` when no status was found.
  if (status == 0) return 0;
  info->status = status;
  if (!submitted.empty()) info->sdate = parse_date(ctx, __func__, "submit", submitted);
  if (!done.empty()) {
    // Equal texts share one result, which also keeps a bad date from being logged twice.
    info->ddate = done == submitted ? info->sdate : parse_date(ctx, __func__, "done", done);
  }
  return 1;
}

int smpp_handle_dlr_body_comverse(const smpp_ctx_t *ctx, dlrinfo_t *info) {
  // 46 bytes is the sum of the kComverse widths, so a shorter text cannot hold all fields at full
  // width.
  if (!info || !info->mess || info->messlen <= 45) return 0;
  const char *p = info->mess;
  const char *end = p + info->messlen;
  // id, sub, dlvrd, submit date, done date, status word, error: "%10[0-9]%3[0-9]%3[0-9]
  // %10[0-9]%10[0-9]%7[A-Z]%3[0-9]" without separators.
  std::string_view f[kComverseCount];
  int n = 0;
  while (n < kComverseCount && scan(p, end, kComverse[n].max, kComverse[n].in_set, &f[n])) n++;
  xlog(XLOG_DLR | XLOG_DEBUG2, "%s: %s sscanf returned %d\n", __func__, name_of(ctx), n);
  if (n != kComverseCount) return 0;
  set(&info->keyword, f[0]);
  info->sdate = parse_date(ctx, __func__, "submit", f[3]);
  info->ddate = parse_date(ctx, __func__, "done", f[4]);
  const int status = smpp_receipt_status(f[5].data(), static_cast<int>(f[5].size()), 1);
  // An unknown word leaves the status as it was, yet the form counts as recognised. Callers must
  // look at `info->status`, not just at the return value.
  if (status != 0) info->status = status;
  return 1;
}

// The order costs nothing in ambiguity: the fixed-width form must begin with a digit, so a text
// starting with "id:" that the first parser gave up on fails there at once and keeps its fields.
int smpp_handle_dlr_body(const smpp_ctx_t *ctx, dlrinfo_t *info) {
  if (smpp_handle_dlr_body_normal(ctx, info)) return 1;
  return smpp_handle_dlr_body_comverse(ctx, info);
}

void populate_ucp_to_smpp_map(map_t **pmap) {
  // An existing map is left alone, so entries already read from a file are not overwritten by the
  // built-in ones.
  if (!pmap || *pmap) return;
  *pmap = map_create(MAP_INT);
  for (const UcpRange &r : kUcpToSmpp) {
    for (int ec = r.first; ec <= r.last; ec++) map_add(*pmap, ec, r.status);
  }
}

int smpp_read_ucp_to_smpp_map(map_t **pmap, const char *file) {
  if (!pmap) return -1;
  // The built-in entries go in first, so the file is read into a map that already has them. The
  // return value is that of map_read.
  if (!*pmap) populate_ucp_to_smpp_map(pmap);
  return map_read(*pmap, file);
}

void smpp_cleanup_connector(map_t **pmap) {
  if (!pmap) return;
  map_free(*pmap);
  *pmap = nullptr;
}

// ---- Receiving a receipt ----

void smpp_handle_dlr(connectorthread_t *ct, smpp_op_t *op, const smpp_header_t *header,
                     connectorresp_t *resp, connectorchild_t *proxycc) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  auto respop = static_cast<smpp_op_t *>(resp->respop);
  // Success is the default answer and also stands for a receipt with an unrecognised status, which
  // is logged and dropped below. Only a failed hand-over with `proxycc` changes it.
  respop->header.command_status = 0;
  smpp_ctx_t ctx;
  smpp_ctx_of(cc, &ctx);
  const char *nameno = kyt::connector::name_of(cc);
  int len = 0;
  const char *text = smpp_op_message(op, &len);
  dlrinfo_t *info = dlrinfo_create();
  info->mess = text;
  info->messlen = len;
  if (connectorchild_logcheck(cc, XLOG_DLR | XLOG_DEBUG)) {
    std::string shown;
    kyt::connector::append_escaped(shown, std::string_view(text, static_cast<size_t>(len)));
    CC_LOG(cc, XLOG_DLR | XLOG_DEBUG, "%s: %s message=\"%s\"\n", __func__, nameno, shown.c_str());
  }
  smpp_handle_dlr_body(&ctx, info);
  // The numeric state wins over the word in the text: "stat:DELIVRD" with state 5 ends as FAILED.
  // It also supplies the status when the text could not be parsed.
  if (op->message_state2 > 0) {
    const int status = smpp_statustodorv(op->message_state2);
    CC_LOG(cc, XLOG_DLR | XLOG_DEBUG, "%s: %s SMPP status %d => DORV status %d\n", __func__, nameno,
           op->message_state2, status);
    info->status = status;
  }
  if (info->status == DORV_STATUS_NOT_SET) {
    // Centres send such words in bulk: one summarised line, not one per receipt.
    std::string line = "unrecognised receipt status `";
    kyt::connector::append_escaped(line, kyt::view(info->statustext));
    line += "' on connector ";
    line += c->name ? c->name : "";
    std::string user;
    {
      // The name is copied under its lock, and the lock is released before the line is built and
      // logged.
      kyt::MutexLock guard(cc->userlock);
      if (cc->username) user = cc->username;
    }
    if (!user.empty()) {
      line += " from user ";
      kyt::connector::append_escaped(line, user);
    }
    kyt::StackVbuf<160> entry(line);
    periodic_entry(cc, XLOG_DLR | XLOG_FATAL, entry.get());
    dlrinfo_free(info);
    return;
  }
  // The id from the TLV replaces the one parsed from the text, unless the connector is set to
  // ignore it.
  if (!(ct->connector_flags[1] & CONNECTOR_FLAG2_DLR_IGNORE_RECEIPTED_MESSAGE_ID) &&
      op->receipted_message_id.len > 0) {
    vbuf_init(&info->keyword);
    vbuf_appendbuf(&info->keyword, &op->receipted_message_id);
  }
  // The receipt travels back: its destination sent the reported message.
  const bool as_is = (ct->connector_flags[0] & CONNECTOR_FLAG_REVDLR_IN) != 0;
  // Only looked at: the decoded fields are NUL-terminated where they lie.
  const vbuf_t &source = as_is ? op->sourceaddr : op->destaddr;
  // For a message from A to B the receipt comes from B to A. Swapping gives source A and
  // destination B again, the direction of the reported message; with REVDLR_IN the addresses are
  // taken as they stand.
  const vbuf_t &destination = as_is ? op->destaddr : op->sourceaddr;
  if (op->network_error_code.len == 3) {
    const auto *b = reinterpret_cast<const unsigned char *>(op->network_error_code.ptr);
    // The first byte is the network type and is left out; the other two are the code, high byte
    // first, so 3, 1, 5 gives 261. The unsigned view keeps bytes above 127 from turning negative.
    info->network_error = (b[1] << 8) | b[2];
    CC_LOG(cc, XLOG_DLR | XLOG_DEBUG, "%s: %s got network error code %d\n", __func__, nameno,
           info->network_error);
  }
  info->oh = &op->oh;
  vbuf_appendbuf(&info->service_type, &op->service_type);
  info->delayed = &resp->delayed;
  // The callback must fit the path: with `proxycc` the answer waits for the outcome, without it
  // the status set at the top is the answer.
  if (proxycc) {
    info->post_response = &smpp_post_response;
  } else {
    info->dlr_post_response = &smpp_post_dlr_response;
  }
  info->proxydata = &smpp_pd_create(cc, static_cast<int>(header->command_id), header->trn)->head;
  info->cc = cc;
  const int sent =
      dlr_extract_and_send(cc, source.len > 0 ? source.ptr : nullptr,
                           destination.len > 0 ? destination.ptr : nullptr, info, nullptr);
  // Without `proxycc` the result of the hand-over does not alter the response. With it, success
  // marks the response as delayed, and failure answers at once with status 12.
  if (proxycc) {
    if (sent) {
      resp->delayed = 1;
    } else {
      respop->header.command_status = 12;
    }
  }
}

}  // extern "C"
