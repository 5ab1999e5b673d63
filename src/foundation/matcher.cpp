#include "foundation/matcher.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <kyt/memory.h>
#include "foundation/log.h"

namespace {

// The groups each reader uses are listed in matcher.h. "\t" below is a literal TAB in the class.
constexpr const char *grammars[REGEXP_MATCHER_COUNT] = {
    "([^\t]+)(\\s+(OK|LOG|REJECT)(\\s+([^\\s]+))?)?|\\s*$",
    "(\\[([^]]+)\\]|([^:]+))(:([0-9a-z-+]+))?",
    "([^\\s]+)\\s+([^\\s]+)\\s*|^>\\s*|\\s*$",
    "([%><])?\\s*([^\\s]+)|\\s*$",
    "((!)([^\\s]+)\\s*(.*))|(([%><@?])?\\s*([^\\s!]+)\\s+([^\\s]+)\\s*(.*))|\\s*$",
    "([^\\s]+)\\s+([^\\s]+)\\s*(.*)|\\s*$",
    "([^\\s]+)\\s+([^\\s]+)|\\s*$",
    "([^\\s]+)\\s+(.+)|\\s*$",
    "\\s*([^\\s]+)\\s*=\\s*(.*\\S)\\s*|\\s*$",
    "\\s*([^\\s]+)\\s*=\\s*([^;\\s]+)\\s*(;\\s*(.+)?)?",
    "\\s*([^,\\s]+)[,\\s]*",
    "([^;\\s]+)\\s*(;\\s*(.+)?)?",
};

constexpr int kMatchPairs = 30;
constexpr int kResultSlots = 10;

void destroy_vbuf(void *p) { vbuf_destroy(static_cast<vbuf_t *>(p)); }

pcre2_code *code_of(const regexp_matcher_t *m) { return static_cast<pcre2_code *>(m->regexp); }

// A bracketed set starting after its "[": sets *hit when c is (with "!": is not) a member and
// returns the position after the closing "]"; NULL when the set is never closed.
const char *match_set(const char *p, unsigned char c, bool *hit) {
  const bool negated = *p == '!';
  if (negated) p++;
  bool member = false;
  if (*p == ']') {  // a "]" right after "[" or "[!" is a member, not the end
    member = c == ']';
    p++;
  }
  while (*p && *p != ']') {
    const auto lo = static_cast<unsigned char>(p[0]);
    const auto hi = static_cast<unsigned char>(p[1] == '-' ? p[2] : 0);
    if (hi && hi != ']' && lo < hi) {
      if (lo <= c && c <= hi) member = true;
      p += 3;
      continue;
    }
    if (lo == c) member = true;
    p++;
  }
  if (!*p) return nullptr;
  *hit = member != negated;
  return p + 1;
}

int wildcardfit(const char *p, const char *t) {
  const char *star_p = nullptr;  // pattern after the last star group
  const char *star_t = nullptr;  // text position that star group has absorbed up to
  for (;;) {
    if (*p == '*') {
      // Each "?" of a star group needs its own character: with the text used up, no amount of
      // backtracking into an earlier star can supply one.
      for (; *p == '*' || *p == '?'; p++) {
        if (*p == '?' && !*t++) return 0;
      }
      if (!*p) return 1;
      star_p = p;
      star_t = t;
      continue;
    }
    if (!*t) return *p == '\0';
    bool ok = false;
    const char *next = p + 1;
    if (*p == '?') {
      ok = true;
    } else if (*p == '[' && (next = match_set(p + 1, static_cast<unsigned char>(*t), &ok))) {
      // ok holds the set's verdict
    } else if (*p) {
      next = p + 1;  // an unclosed "[" stands for itself
      ok = *p == *t;
    }
    if (ok) {
      p = next;
      t++;
      continue;
    }
    if (!star_p) return 0;
    p = star_p;
    t = ++star_t;
  }
}

}  // namespace

extern "C" {

const char *matcher_grammar(int pattern) {
  return pattern >= 0 && pattern < REGEXP_MATCHER_COUNT ? grammars[pattern] : nullptr;
}

int matcher_init(regexp_matcher_t *m, int pattern) {
  const char *grammar = matcher_grammar(pattern);
  return grammar ? matcher_init_regexp(m, grammar) : -1;
}

int matcher_init_regexp(regexp_matcher_t *m, const char *pattern) {
  if (!m || !pattern) return -1;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0,
                                   &error, &offset, nullptr);
  m->regexp = code;
  if (!code) {
    PCRE2_UCHAR message[1024];
    pcre2_get_error_message(error, message, sizeof message);
    xlog(XLOG_ERROR, "%s: regexp at %p errorpos %ld: `%s'\n", "matcher_init_regexp",
         static_cast<void *>(code), static_cast<long>(offset), reinterpret_cast<char *>(message));
    return -1;
  }
  pbuf_init(&m->results, kResultSlots, 0, destroy_vbuf);
  return 0;
}

int matcher_match(regexp_matcher_t *m, const char *text) {
  if (!m || !text) return -1;
  if (!m->regexp) return -1;
  pbuf_clear(&m->results);
  pcre2_match_data *md = pcre2_match_data_create(kMatchPairs, nullptr);
  const int rc =
      pcre2_match(code_of(m), reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, 0,
                  PCRE2_ANCHORED, md, static_cast<pcre2_match_context *>(matcher_match_context()));
  // The text is not traced: lines of user and list files hold passwords.
  xlog(XLOG_DEBUG2, "%s: pcre2_match returned %d\n", __func__, rc);
  if (rc > 0) {
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
    for (int i = 0; i < rc; i++) {
      const PCRE2_SIZE from = ov[2 * i], to = ov[2 * i + 1];
      if (from == PCRE2_UNSET || to <= from) continue;
      pbuf_putat(&m->results, i, vbuf_createbuf2(text + from, static_cast<int>(to - from)));
    }
  }
  matcher_free_match_data_ptr(&md);
  return rc;
}

void *matcher_match_context(void) {
  // Made once by whichever thread comes first. Its memory, and the heap frames of the matches
  // that use it, come from the allocation wrappers, which abort when none is left.
  static pcre2_match_context *const context = [] {
    pcre2_general_context *memory =
        pcre2_general_context_create([](PCRE2_SIZE n, void *) { return ovk_malloc(n); },
                                     [](void *p, void *) { ovk_free(p); }, nullptr);
    pcre2_match_context *c = pcre2_match_context_create(memory);
    pcre2_general_context_free(memory);
    pcre2_set_match_limit(c, MATCHER_MATCH_LIMIT);
    pcre2_set_depth_limit(c, MATCHER_DEPTH_LIMIT);
    return c;
  }();
  return context;
}

const char *matcher_result(const regexp_matcher_t *m, int group) {
  if (!m) return nullptr;
  auto b = static_cast<const vbuf_t *>(m->regexp ? pbuf_getat(&m->results, group) : nullptr);
  return b ? vbuf_notnull(b) : "";
}

const char *matcher_result_host(const regexp_matcher_t *m) {
  if (!m) return "";
  const char *bracketed = matcher_result(m, 2);
  return *bracketed ? bracketed : matcher_result(m, 3);
}

const char *matcher_result_port(const regexp_matcher_t *m) {
  const char *port = matcher_result(m, 5);
  return port && *port ? port : nullptr;
}

void matcher_destroy(regexp_matcher_t *m) {
  if (!m || !m->regexp) return;
  pcre2_code_free(code_of(m));
  m->regexp = nullptr;
  pbuf_destroy(&m->results);
}

void matcher_free_match_data_ptr(void *p) {
  auto pmd = static_cast<pcre2_match_data **>(p);
  if (!pmd) return;
  pcre2_match_data_free(*pmd);
  *pmd = nullptr;
}

int xstr_wildcardmatch(const char *pattern, const char *text) {
  xlog(XLOG_DEBUG2, "xstr_wildcardmatch: pattern=%s str=%s\n", pattern ? pattern : "",
       text ? text : "");
  const int ret = pattern && text ? wildcardfit(pattern, text) : 0;
  xlog(XLOG_DEBUG2, "xstr_wildcardmatch: ret=%d\n", ret);
  return ret;
}

}  // extern "C"
