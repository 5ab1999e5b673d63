// Routing an entry through a routing list: the walk over its lines, the index over runs of plain
// prefix lines, the choice of the winning line, the next outgoing connector of a target and the
// settings a target gives the entry.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorgroup.h"
#include "connector/connectorplugin.h"
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectortype.h"
#include "foundation/log.h"
#include "foundation/matcher.h"
#include "foundation/refcount.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "plugin/plugin.h"
#include "policy/filter.h"
#include "policy/kwsession.h"
#include "policy/routelistpriv.h"
#include "policy/routelisttype.h"

using kyt::connector::name_of;

// ---- Expressions on message data ----

namespace {

// Match data of the calling thread: one pair of offsets is all a yes or no needs.
struct MatchData {
  // The block is created once per thread and reused by each match on it, so matching needs no
  // allocation and no lock. It holds the result of the last match only, which is why `re_match`
  // reads nothing but the return code.
  pcre2_match_data *md = pcre2_match_data_create(1, nullptr);
  MatchData() = default;
  MatchData(const MatchData &) = delete;
  MatchData &operator=(const MatchData &) = delete;
  ~MatchData() { pcre2_match_data_free(md); }
};

thread_local MatchData match_data;

// Expressions that gave up at a limit since the last report, and when that was (monotonic).
std::atomic<long> limit_hits{0};
// Zero means that nothing has been reported yet, which lets the very first hit through without
// waiting.
std::atomic<time_t> limit_reported{0};
constexpr time_t kLimitReportEvery = 60;

// Counts each hit but logs at most once per interval. If the first hit is logged at second 0, two
// more at second 30 are only counted, and the next at second 61 reports 3.
void limit_reached(const char *pattern, size_t length, int rc) {
  const long hits = limit_hits.fetch_add(1) + 1;
  const time_t now = get_timing_secs(nullptr);
  time_t last = limit_reported.load();
  if (last != 0 && now - last < kLimitReportEvery) return;
  // When several threads get here together, only the one that swaps the time goes on to log; the
  // hits of the others stay in the counter for the next report.
  if (!limit_reported.compare_exchange_strong(last, now)) return;
  // Subtracting what is about to be reported, instead of storing zero, keeps hits that other
  // threads added meanwhile: with 5 reported and 7 now in the counter, 2 remain.
  limit_hits.fetch_sub(hits);
  xlog(XLOG_WARNING,
       "%s: routing expression `%s' gave up on a text of %zu characters (%s), taken as no match; "
       "%ld such in the last %ld seconds\n",
       "routelist_route", pattern, length,
       rc == PCRE2_ERROR_MATCHLIMIT ? "match limit" : "depth limit", hits,
       static_cast<long>(kLimitReportEvery));
}

}  // namespace

namespace kyt::routelist {

bool re_match(void *re, std::string_view subject, const char *pattern) {
  const int rc = pcre2_match(
      static_cast<pcre2_code *>(re), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
      0, 0, match_data.md, static_cast<pcre2_match_context *>(matcher_match_context()));
  // Zero counts as a match too: PCRE2 returns it when the pattern has more groups than the single
  // pair of offsets can hold.
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT) {
    limit_reached(pattern, subject.size(), rc);
  }
  // The remaining negative codes, an ordinary failure to match among them, end here without a log
  // line.
  return false;
}

}  // namespace kyt::routelist

// ---- The index over runs of plain prefix lines ----

namespace {

std::atomic<bool> indexing{true};

// Shorter runs are walked: looking them up would cost about as much.
constexpr int kMinRun = 4;

struct TextHash {
  using is_transparent = void;
  // Hashing through a view, together with the transparent `std::equal_to<>`, lets `find` take a
  // `string_view`, so a lookup builds no temporary string.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextMap = std::unordered_map<std::string, int, TextHash, std::equal_to<>>;

// The prefixes of one address kind in a run: each text with the first line (position in the
// list) that holds it.
struct Prefixes {
  TextMap begins;             // plain prefixes, lower-cased
  std::vector<size_t> sizes;  // the lengths present in `begins`, ascending
  TextMap exact;              // "=" prefixes, without the "="
  bool empty() const { return begins.empty() && exact.empty(); }
};

// A stretch of neighbouring lines, `first` included and `end` not. The maps hold positions in the
// whole list, not in the run, so hits from `dest` and `source` can be compared directly and the
// smaller one is the earlier line.
struct Run {
  int first = 0;
  int end = 0;  // one past the last line
  Prefixes dest;
  Prefixes source;
};

void lower_into(std::string_view in, std::string *out) {
  out->resize(in.size());
  // The cast to `unsigned char` matters: `tolower` is undefined for the negative values a plain
  // `char` can have.
  std::transform(in.begin(), in.end(), out->begin(),
                 [](char c) { return static_cast<char>(tolower(static_cast<unsigned char>(c))); });
}

// When a text occurs on several lines the smallest position is kept, since the walk would have
// stopped at the first of them.
void note(TextMap *m, std::string key, int pos) {
  auto [it, added] = m->try_emplace(std::move(key), pos);
  if (!added) it->second = std::min(it->second, pos);
}

// The first line of the run whose prefixes of this kind match `addr`, or INT_MAX.
int first_hit(const Prefixes &p, std::string_view addr, std::string *lower) {
  int best = INT_MAX;
  if (!p.exact.empty()) {
    // Looked up with the address as it came, before lower-casing, because "=" prefixes are
    // compared with case.
    if (auto it = p.exact.find(addr); it != p.exact.end()) best = it->second;
  }
  if (p.begins.empty()) return best;
  lower_into(addr, lower);
  for (size_t n : p.sizes) {
    // The lengths ascend, so once one exceeds the address the rest do as well.
    if (n > lower->size()) break;
    if (auto it = p.begins.find(std::string_view(*lower).substr(0, n)); it != p.begins.end()) {
      best = std::min(best, it->second);
    }
  }
  return best;
}

// True only for lines that can win by literal prefixes alone, so that a lookup gives the same
// answer as `rle_match` would. A new kind of test added to `rle_match` has to be excluded here
// too, or indexed lines would skip it.
bool plain_prefix_line(const routelistentry_t *e) {
  if (e->plugin || vbuf_length(&e->in) || vbuf_length(&e->filter.kw) ||
      vbuf_length(&e->filter.destnetwork) || e->filter.conditions || pbuf_size(e->prefixes) == 0) {
    return false;
  }
  for (int i = 0; i < pbuf_size(e->prefixes); i++) {
    auto p = static_cast<const routeprefix_t *>(pbuf_getat(e->prefixes, i));
    // A single expression or wildcard prefix keeps the whole line out, since a map can't look it
    // up by text.
    if (p->re || p->usewildcardmatch) return false;
    if (p->option != ROUTEPREFIX_DESTADDR && p->option != ROUTEPREFIX_SOURCEADDR) return false;
  }
  return true;
}

// Files the prefixes under the rules of `rle_matchaddr`: "=Abc" is stored as "Abc" with its case
// and must equal the address, while "Abc" is stored as "abc" and matches the start of a
// lower-cased one. One line may add to both address kinds.
void add_line(Run *run, const routelistentry_t *e, int pos) {
  for (int i = 0; i < pbuf_size(e->prefixes); i++) {
    auto p = static_cast<const routeprefix_t *>(pbuf_getat(e->prefixes, i));
    Prefixes &to = p->option == ROUTEPREFIX_SOURCEADDR ? run->source : run->dest;
    const std::string_view text = p->prefix;
    if (text.starts_with('=')) {
      note(&to.exact, std::string(text.substr(1)), pos);
    } else {
      std::string key;
      lower_into(text, &key);
      note(&to.begins, std::move(key), pos);
    }
  }
}

// Has to run after the last `add_line` of the run, as `first_hit` tries only the lengths listed
// here. The texts "44", "49" and "4412" give the lengths 2 and 4.
void finish(Prefixes *p) {
  for (const auto &[text, pos] : p->begins) p->sizes.push_back(text.size());
  std::sort(p->sizes.begin(), p->sizes.end());
  p->sizes.erase(std::unique(p->sizes.begin(), p->sizes.end()), p->sizes.end());
}

}  // namespace

struct routelistindex_s {
  // Lines inside a run also hold -1; the walk enters a run at its first line and jumps to its end,
  // so it doesn't land on them.
  std::vector<int> run_at;  // per line: the run starting there, or -1
  std::vector<Run> runs;
};

namespace kyt::routelist {

routelistindex_s *index_build(const pbuf_t *entries) {
  const int n = pbuf_size(entries);
  auto index = new routelistindex_s;
  index->run_at.assign(static_cast<size_t>(n), -1);
  for (int i = 0; i < n;) {
    int j = i;
    while (j < n &&
           plain_prefix_line(static_cast<const routelistentry_t *>(pbuf_getat(entries, j))))
      j++;
    if (j - i >= kMinRun) {
      Run run;
      run.first = i;
      run.end = j;
      for (int k = i; k < j; k++) {
        add_line(&run, static_cast<const routelistentry_t *>(pbuf_getat(entries, k)), k);
      }
      finish(&run.dest);
      finish(&run.source);
      index->run_at[static_cast<size_t>(i)] = static_cast<int>(index->runs.size());
      index->runs.push_back(std::move(run));
    }
    // When line i is not plain, j still equals i, and the step by one keeps the loop moving.
    i = j > i ? j : i + 1;
  }
  // Without a run there is nothing to look up; `walk` takes a null index as a plain walk over the
  // lines.
  if (index->runs.empty()) {
    delete index;
    return nullptr;
  }
  return index;
}

void index_free(routelistindex_s *index) { delete index; }

// Takes effect with the next walk, as a walk reads the flag once at its start. Indexes already
// built are kept and used again when it is turned back on.
void set_indexing(bool on) { indexing.store(on); }

}  // namespace kyt::routelist

// ---- Matching ----

namespace {

// The state of one routing call.
struct rle_matcharg_t {
  // Set even if no session was found, so the pair is looked up at most once per routing call, and
  // only when a keyword line is reached.
  int kwsession_checked = 0;
  const char *sourceaddr = nullptr;
  const char *destaddr = nullptr;
  const char *inconnector = nullptr;
  const char *keyword = nullptr;
  const char *destnetwork = nullptr;
  kwsession_t *kwsession = nullptr;
  QE *qe = nullptr;
  connectorchild_t *cc = nullptr;
  int dorv_error = 0;
  // The lines remembered by kind of hit. The walk ends at the first one set, except for
  // `pluginrle`, which may be set by a plugin that named no route while the walk goes on.
  routelistentry_t *kwrle = nullptr;
  routelistentry_t *starrle = nullptr;
  routelistentry_t *kwrle_weak = nullptr;
  routelistentry_t *connrle = nullptr;
  routelistentry_t *prefixrle = nullptr;
  routelistentry_t *pluginrle = nullptr;
  char *plugin_route = nullptr;              // owned
  bool kwsession_used = false;               // the session's target won
  routelistentry_t *session_line = nullptr;  // the winning line starts a keyword session
  // The session's target as routing was given it, held (kwsession_target_hold): a renewal of the
  // pair may replace the session's own meanwhile.
  routetarget_t *session_target = nullptr;
};

const char *cc_name(connectorchild_t *cc) { return cc ? name_of(cc) : "routelist"; }

// The prefix is read as an expression first, then as a wildcard, then as "=" for an exact
// comparison with case, and otherwise as a beginning without case. An empty plain prefix therefore
// matches whatever address is present, and a missing address matches nothing.
bool rle_matchaddr(const rle_matcharg_t &a, const routeprefix_t *p) {
  const char *addr = nullptr;
  if (p->option == ROUTEPREFIX_SOURCEADDR) {
    addr = a.sourceaddr;
  } else if (p->option == ROUTEPREFIX_DESTADDR) {
    addr = a.destaddr;
  } else {
    xlog(XLOG_WARNING, "%s: Internal error, type = %d\n", "rle_matchaddr", p->option);
    return false;
  }
  xlog(XLOG_DEBUG2, "%s: type=%d, sourceaddr=`%s' destaddr=`%s' prefix=`%s', usewild=%s\n",
       "rle_matchaddr", p->option, a.sourceaddr ? a.sourceaddr : "", a.destaddr ? a.destaddr : "",
       p->prefix, p->usewildcardmatch ? "yes" : "no");
  if (!addr) return false;
  if (p->re) return kyt::routelist::re_match(p->re, addr, p->prefix);
  if (p->usewildcardmatch) return xstr_wildcardmatch(p->prefix, addr) != 0;
  if (p->prefix[0] == '=') return std::strcmp(p->prefix + 1, addr) == 0;
  return strncasecmp(addr, p->prefix, std::strlen(p->prefix)) == 0;
}

bool matchingprefix(const rle_matcharg_t &a, const routelistentry_t *e) {
  // `walk` has the same guard before it uses the index; the two must agree, or indexed and walked
  // lines would route differently.
  if (!a.destaddr) return false;
  for (int i = 0; i < pbuf_size(e->prefixes); i++) {
    if (rle_matchaddr(a, static_cast<const routeprefix_t *>(pbuf_getat(e->prefixes, i)))) {
      return true;
    }
  }
  return false;
}

// The filter's keyword is compared as a beginning, without case: "stop" accepts "STOPALL" but not
// "st". A "*" accepts a message with no keyword as well. A line with a keyword but no destination
// pattern matches nothing.
bool keywordok(const routelistentry_t *e, const char *keyword, const char *destination) {
  const routefilter_t &f = e->filter;
  if (vbuf_length(&f.kw) == 0) return true;
  if (vbuf_length(&f.kwdestaddr) == 0) return false;
  xlog(XLOG_DEBUG, "%s: rlekw=`%s' message kw=`%s'\n", "routelist_keywordok", vbuf_notnull(&f.kw),
       keyword ? keyword : "");
  const std::string_view kw = kyt::view(&f.kw);
  if (kw != "*") {
    if (!keyword || std::strlen(keyword) < kw.size() ||
        strncasecmp(keyword, kw.data(), kw.size()) != 0) {
      return false;
    }
  }
  if (kyt::view(&f.kwdestaddr) != "*") {
    if (!destination || !xstr_wildcardmatch(vbuf_notnull(&f.kwdestaddr), destination)) return false;
  }
  return true;
}

// The keyword step of a prefix or connector hit: true when the line is remembered and the walk
// stops.
bool keyword_step(rle_matcharg_t *a, routelistentry_t *e) {
  const bool star = kyt::view(&e->filter.kw) == "*";
  if (!a->kwsession_checked) {
    a->kwsession_checked = 1;
    if (a->sourceaddr && a->destaddr) a->kwsession = kwsession_find(a->sourceaddr, a->destaddr);
  }
  // An existing session outranks a "*" line, so that line is passed over and the walk goes on. A
  // later line may still win; if none does, `find_target` takes the session.
  if (a->kwsession && star) return false;
  if (!keywordok(e, a->keyword, a->destaddr)) return false;
  if (star) {
    a->starrle = e;
  } else if (e->filter.flags & ROUTEFILTER_FLAG_WEAK) {
    // Remembering a weak line stops the walk, yet `find_target` prefers the session over it if the
    // pair has one.
    a->kwrle_weak = e;
  } else {
    a->kwrle = e;
  }
  return true;
}

// One line: true stops the walk.
bool rle_match(rle_matcharg_t *a, routelistentry_t *e) {
  if (a->dorv_error) return true;
  // If the entry names no incoming connector this restriction isn't applied: the line can still
  // win by its other tests, though not by the connector test at the end.
  if (vbuf_length(&e->in) && a->inconnector) {
    const bool in = e->in_re
                        ? kyt::routelist::re_match(e->in_re, a->inconnector, vbuf_notnull(&e->in))
                        : kyt::view(&e->in) == a->inconnector;
    if (!in) return false;
  }
  if (vbuf_length(&e->filter.destnetwork)) {
    xlog(XLOG_DEBUG2, "%s: Require destnetwork %s\n", "rle_match",
         vbuf_notnull(&e->filter.destnetwork));
    if (!a->destnetwork || kyt::view(&e->filter.destnetwork) != a->destnetwork) return false;
  }
  // Conditions that match win outright and are treated as a prefix hit. If they don't match, the
  // line isn't rejected; its plugin, prefixes and connector still get their turn.
  if (e->filter.conditions) {
    xlog(XLOG_DEBUG2, "%s: checking %d conditions for qe %s\n", "rle_match",
         pbuf_size(e->filter.conditions), qe_id_s(a->qe));
    if (conditions_match(e->filter.conditions, a->qe, nullptr)) {
      xlog(XLOG_DEBUG2, "%s: conditions matched!\n", "rle_match");
      a->prefixrle = e;
      return true;
    }
  }
  if (e->plugin) {
    pluginresponse_t *r = nullptr;
    const int code = connector_call_single_plugin(a->cc, e->plugin, PLUGIN_ROUTE, a->qe, &r);
    xlog(XLOG_DEBUG2, "%s: plugin returned %d and route `%s'\n", "rle_match", code,
         r && r->route ? r->route : "");
    // A non-zero code ends routing altogether: `routelist_route` hands it to the caller and drops
    // any target.
    if (code != 0) {
      a->dorv_error = code;
      pluginresponse_free(r);
      return true;
    }
    bool stop = false;
    if (r) {
      a->pluginrle = e;
      ovk_free(a->plugin_route);
      a->plugin_route = r->route;
      // The string now belongs to `a`; clearing the field keeps `pluginresponse_free` from freeing
      // it as well.
      r->route = nullptr;
      stop = a->plugin_route != nullptr;
    }
    pluginresponse_free(r);
    return stop;
  }
  if (e->prefixes && matchingprefix(*a, e)) {
    if (vbuf_length(&e->filter.kw) == 0) {
      a->prefixrle = e;
      return true;
    }
    // When the keyword refuses here, the line can still be tried as a connector hit below.
    if (keyword_step(a, e)) return true;
  }
  // Past this point the incoming connector is known to match, since the test near the top would
  // have rejected the line otherwise.
  if (vbuf_length(&e->in) == 0 || !a->inconnector) return false;
  if (vbuf_length(&e->filter.kw) == 0) {
    a->connrle = e;
    return true;
  }
  return keyword_step(a, e);
}

// Walks the lines in file order; a run of plain prefix lines is looked up in the index instead.
void walk(rle_matcharg_t *a, const routelistlines_t *lines) {
  const int n = pbuf_size(lines->entries);
  // Relaxed order is enough because the flag guards no other data: either value leads to a valid
  // walk.
  const routelistindex_s *index = indexing.load(std::memory_order_relaxed) ? lines->index : nullptr;
  // Kept per thread so that its storage is reused from one lookup to the next.
  thread_local std::string lower;
  for (int i = 0; i < n;) {
    if (index && index->run_at[static_cast<size_t>(i)] >= 0) {
      const Run &run = index->runs[static_cast<size_t>(index->run_at[static_cast<size_t>(i)])];
      // No prefix hit without a destination, even for source prefixes.
      if (a->destaddr && !a->dorv_error) {
        int hit = first_hit(run.dest, a->destaddr, &lower);
        if (a->sourceaddr && !run.source.empty()) {
          hit = std::min(hit, first_hit(run.source, a->sourceaddr, &lower));
        }
        if (hit != INT_MAX) {
          a->prefixrle = static_cast<routelistentry_t *>(pbuf_getat(lines->entries, hit));
          return;
        }
      }
      if (a->dorv_error) return;
      // No line of the run matched, so the walk resumes right behind it.
      i = run.end;
      continue;
    }
    if (rle_match(a, static_cast<routelistentry_t *>(pbuf_getat(lines->entries, i)))) return;
    i++;
  }
}

// The winning line's target, by the precedence of its kind of hit; the session's target for a
// session. Sessions made or renewed on the way.
routetarget_t *find_target(rle_matcharg_t *a) {
  connectorchild_t *cc = a->cc;
  const char *me = cc_name(cc);
  // The session starts once the line's target has chosen its connector (routelist_route).
  auto session_rule = [&](routelistentry_t *e) {
    // A lifetime of zero routes by the line without starting a session.
    if (e->filter.kwsessionlifetime > 0) a->session_line = e;
    return e->target;
  };
  if (a->pluginrle && a->plugin_route) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s route from a plugin\n", "routelist_find_target", me);
    return a->pluginrle->target;
  }
  if (a->prefixrle) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s matching prefix\n", "routelist_find_target", me);
    return a->prefixrle->target;
  }
  if (a->kwrle) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s matching keyword\n", "routelist_find_target", me);
    return session_rule(a->kwrle);
  }
  if (a->kwsession) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s matching session\n", "routelist_find_target", me);
    // Renewed once its target is used: renewing gives the session's hold back.
    a->kwsession_used = true;
    a->session_target = kwsession_target_hold(a->kwsession);
    return a->session_target;
  }
  if (a->kwrle_weak) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s matching weak keyword\n", "routelist_find_target", me);
    return session_rule(a->kwrle_weak);
  }
  if (a->starrle) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s match '*'\n", "routelist_find_target", me);
    return a->starrle->target;
  }
  if (a->connrle) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s matching connector\n", "routelist_find_target", me);
    return a->connrle->target;
  }
  CC_LOG(cc, XLOG_DEBUG, "%s: %s no match\n", "routelist_find_target", me);
  return nullptr;
}

// Starts or renews the pair's session on the winning line's target, its outs turned to begin at
// the connector chosen now: later messages of the pair follow the choice the line's load
// balancing made, failing over along the rest.
void start_session(const rle_matcharg_t &a, connector_t *out) {
  const routelistentry_t *e = a.session_line;
  const int n = pbuf_size(e->target->outs);
  int at = 0;
  while (out && at < n && pbuf_getat(e->target->outs, at) != out) at++;
  // The target can be used as it is when the chosen connector already comes first or none was
  // chosen (0), or when the connector isn't in the target's own list (n).
  if (at == 0 || at == n) {
    kwsession_add(a.sourceaddr, a.destaddr, e->target, e->filter.kwsessionlifetime);
    return;
  }
  // The line's target is shared with other routing calls, so the order is changed in a copy, which
  // is given back after the session is added.
  routetarget_t *turned = routetarget_dup(e->target);
  pbuf_clear(turned->outs);
  // With outs A, B, C and B chosen, `at` is 1 and the copy reads B, C, A.
  for (int i = 0; i < n; i++) pbuf_append(turned->outs, pbuf_getat(e->target->outs, (at + i) % n));
  kwsession_add(a.sourceaddr, a.destaddr, turned, e->filter.kwsessionlifetime);
  routetarget_free(turned);
}

}  // namespace

extern "C" {

// Picks the outgoing connector and applies the winning target's settings to the entry. Null means
// no route; `err`, if given, is set when a plugin failed or the choice of a connector reported an
// error, so callers should initialise it.
struct connector_s *routelist_route(struct connectorchild_s *cc, routelist_t *list, QE *qe,
                                    int *err) {
  if (!list) list = kyt::routelist::global();
  if (!list || !qe) return nullptr;
  void *object = nullptr;
  // The reference keeps this set of lines alive for the whole call. The remembered lines and their
  // targets point into it, so it is released last.
  refobj_t *ref = refcounter_get(list->lines, &object);
  auto lines = static_cast<const routelistlines_t *>(object);
  const int n = lines ? pbuf_size(lines->entries) : 0;
  const char *me = cc_name(cc);
  rle_matcharg_t a;
  a.qe = qe;
  a.cc = cc;
  a.sourceaddr = qe_option_get(qe, DORV_KEY_SOURCEADDR);
  a.destaddr = qe_option_get(qe, DORV_KEY_DESTADDR);
  a.inconnector = qe_option_get(qe, DORV_KEY_CONNECTOR);
  a.keyword = qe_option_get(qe, DORV_KEY_KEYWORD);
  a.destnetwork = qe_option_get(qe, DORV_KEY_DESTNETWORK);
  CC_LOG(cc, XLOG_DEBUG, "%s: %s in=%s n=%d\n", __func__, me, a.inconnector ? a.inconnector : "",
         n);
  if (n == 0) {
    refobj_release(ref);
    return nullptr;
  }
  walk(&a, lines);
  routetarget_t *target = find_target(&a);
  connector_t *out = nullptr;
  if (a.dorv_error) {
    if (err) *err = a.dorv_error;
    target = nullptr;
  } else {
    // A connector named by the plugin goes first; if no connector has that name, the plugin line's
    // own target chooses one.
    if (a.plugin_route && a.pluginrle && target == a.pluginrle->target) {
      out = connector_getbyname(a.plugin_route);
    }
    if (!out && target) out = rle_getnext(target, qe, err);
    if (out) {
      CC_LOG(cc, XLOG_DEBUG, "%s: %s routing to %s\n", __func__, me, out->name);
      routelist_apply_target(cc, qe, target);
      cmr_add_target(qe, cc ? cc->connector : nullptr, out, target);
    }
  }
  // Must come before `refobj_release`, since the session line and its target belong to the lines.
  if (a.session_line) start_session(a, out);
  ovk_free(a.plugin_route);
  // The hold on the target ends only here, after its last use in choosing and applying.
  kwsession_target_release(a.kwsession, a.session_target);
  if (a.kwsession_used) {
    kwsession_update(a.kwsession);
  } else {
    kwsession_release(a.kwsession);
  }
  refobj_release(ref);
  return out;
}

// Copies the target's settings onto the entry, replacing what it had. The generic options come
// last, so they override a user name or plugin argument set above under the same key.
void routelist_apply_target(struct connectorchild_s *cc, QE *qe, routetarget_t *t) {
  if (!t || !qe) return;
  if (vbuf_length(&t->username)) {
    qe_option_replace2(qe, DORV_KEY_XUSERNAME, vbuf_notnull(&t->username),
                       static_cast<int>(vbuf_length(&t->username)));
  }
  if (t->urltext) {
    qe_rare_t *rare = qe_rare(qe);
    url_free(rare->url);
    rare->url = url_create(t->urltext);
    kyt::StackVbuf<256> shown;
    // The log gets the redacted form, because a URL may carry credentials.
    url_append_redacted(shown.get(), t->urltext);
    CC_LOG(cc, XLOG_DEBUG, "%s: %s Message using URL %s\n", __func__, cc_name(cc), shown.c_str());
  }
  if (t->pluginarg) qe_option_replace(qe, DORV_KEY_PLUGINARG, t->pluginarg);
  const int n = pbuf_size(t->options);
  // Deleting all keys before adding any lets a key occur more than once in the target. In a single
  // loop the second occurrence would delete the value just added for the first.
  for (int i = 0; i < n; i++) {
    qe_option_delete(qe, static_cast<const dorv_option_t *>(pbuf_getat(t->options, i))->key);
  }
  for (int i = 0; i < n; i++) {
    auto o = static_cast<const dorv_option_t *>(pbuf_getat(t->options, i));
    const std::string_view v = kyt::view(&o->vbuf);
    xlog(XLOG_DEBUG2, "%s: add option %d = `%.*s'\n", __func__, o->key, static_cast<int>(v.size()),
         vbuf_notnull(&o->vbuf));
    qe_option_add2(qe, o->key, v.data(), static_cast<int>(v.size()));
  }
}

// Chooses a connector from the target: a group decides for itself, a load-balanced target takes
// turns, and a plain one is tried from the top each time.
struct connector_s *rle_getnext(routetarget_t *t, QE *qe, int *err) {
  if (!t) return nullptr;
  if (t->group) return connectorgroup_get_next_target(t->group, qe, err);
  // Covers the whole choice, so two threads can't both read the same `indexlastout` and pick the
  // same turn.
  kyt::MutexLock guard(t->lock);
  const int n = pbuf_size(t->outs);
  if (qe && qe->preferredroute) pbuf_clear(qe->preferredroute);
  if (n == 0) return nullptr;
  // The double remainder keeps the start within 0 to n - 1 even for a negative index: with n = 3,
  // a last index of 2 gives 0, -1 gives 0 and -5 gives 2.
  const int start = t->lb ? ((t->indexlastout + 1) % n + n) % n : 0;
  bool full_seen = false;
  time_t now = 0;
  for (int k = 0; k < n; k++) {
    const int pos = (start + k) % n;
    auto c = static_cast<connector_t *>(pbuf_getat(t->outs, pos));
    if (connector_getflags(c, 1) & (CONNECTOR_FLAG2_REMOVED | CONNECTOR_FLAG2_FORCED_CLOSE)) {
      continue;
    }
    const int state = connector_getstate(c);
    if (state == 3 || state == 4) continue;
    if (connector_maxqueuesize_reached(c, &now)) {
      full_seen = true;
      continue;
    }
    // In a list without load balancing the earlier connectors are the better ones. They are noted
    // on the entry when it has to settle for a later one: choosing position 2 records 0 and 1.
    if (!t->lb && pos > 0 && qe) {
      if (!qe->preferredroute) qe->preferredroute = pbuf_create(4, 0, PBUF_NOFREE);
      for (int i = 0; i < pos; i++) {
        auto better = static_cast<connector_t *>(pbuf_getat(t->outs, i));
        xlog(XLOG_DEBUG2, "%s: Sending qe to connector %d, adding %s to the preferred list.\n",
             __func__, pos, better->name);
        pbuf_append(qe->preferredroute, better);
      }
    }
    t->indexlastout = pos;
    return c;
  }
  t->indexlastout = start;
  // A full queue outweighs the fallback below: if at least one connector was skipped for that
  // reason, the caller gets the error and no connector.
  if (full_seen) {
    if (err) *err = 17;
    return nullptr;
  }
  // With none usable and none full, the entry still goes to the first connector of the list, even
  // if it is closed by force or in a skipped state; only a removed one is refused.
  auto first = static_cast<connector_t *>(pbuf_getat(t->outs, 0));
  if (connector_getflags(first, 1) & CONNECTOR_FLAG2_REMOVED) return nullptr;
  return first;
}

}  // extern "C"
