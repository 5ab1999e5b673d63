// SMPP delivery receipts: the receipt pattern and the two receipt forms, the status maps between
// SMPP message states, receipt status words and DORV statuses, and the UCP-to-SMPP error map.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>

#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/tcdriver.h"
#include "smsc/smpp.h"

namespace {

constexpr char kReceiptPattern[] =
    "id:([^ ]*)(?: *sub:[^ ]* *dlvrd:[^ ]*)?(?: *[sS]ubmit date:([^ ]*))? *done date:([^ ]*) "
    "*stat:([^ ]*)(?: *err:([^ ]*))?(?: MCC:([^ ]*) MNC:([^ ]*) IMSI:[^ ]*)?(?: +[tT]ext:(.*)$)?";

// Receipts come from outside: bound the work one match may do.
constexpr uint32_t kMatchLimit = 1000000;
constexpr uint32_t kDepthLimit = 10000;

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
constexpr UcpRange kUcpToSmpp[] = {
    {1, 1, 8},     {2, 2, 255},   {3, 4, 3},     {5, 5, 100},    {6, 6, 11},
    {7, 7, 13},    {8, 11, 255},  {12, 13, 6},   {14, 21, 255},  {22, 22, 98},
    {23, 23, 21},  {24, 24, 194}, {25, 25, 255}, {26, 26, 21},   {27, 27, 12},
    {28, 30, 255}, {31, 32, 21},  {33, 38, 255}, {103, 103, 21}, {104, 104, 20},
};

}  // namespace

extern "C" {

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
  match_context.store(mc, std::memory_order_release);
  pattern.store(code, std::memory_order_release);
  return 0;
}

void smpp_cleanup(void) {
  std::lock_guard<std::mutex> guard(compile_lock);
  pcre2_code_free(pattern.exchange(nullptr));
  pcre2_match_context_free(match_context.exchange(nullptr));
}

int smpp_match_dlr_body(const char *text, int len, smpp_dlr_match_t *m) {
  if (m) *m = smpp_dlr_match_t{};
  pcre2_code *code = pattern.load(std::memory_order_acquire);
  if (!code || !text || len < 0 || !m) return -1;
  pcre2_match_data *md = thread_match_data.get();
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text), static_cast<size_t>(len), 0,
                             0, md, match_context.load(std::memory_order_acquire));
  if (rc <= 0) return rc == 0 ? -1 : rc;
  const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
  for (int g = 0; g < rc && g < SMPP_DLR_GROUPS; g++) {
    if (ov[2 * g] == PCRE2_UNSET) continue;
    m->start[g] = text + ov[2 * g];
    m->len[g] = static_cast<int>(ov[2 * g + 1] - ov[2 * g]);
  }
  return rc;
}

time_t smpp_parsedate(const char *text) {
  const time_t t = calc_parsetime(text, PROTOCOL_SMPP);
  return t == 0 ? -1 : t;
}

void populate_ucp_to_smpp_map(map_t **pmap) {
  if (!pmap || *pmap) return;
  *pmap = map_create(MAP_INT);
  for (const UcpRange &r : kUcpToSmpp) {
    for (int ec = r.first; ec <= r.last; ec++) map_add(*pmap, ec, r.status);
  }
}

int smpp_read_ucp_to_smpp_map(map_t **pmap, const char *file) {
  if (!pmap) return -1;
  if (!*pmap) populate_ucp_to_smpp_map(pmap);
  return map_read(*pmap, file);
}

void smpp_cleanup_connector(map_t **pmap) {
  if (!pmap) return;
  map_free(*pmap);
  *pmap = nullptr;
}

}  // extern "C"
