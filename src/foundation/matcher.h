/* Line matchers: a compiled PCRE2 pattern matched anchored at the start of a text (not at its end),
 * whose capture groups are kept as strings until the next match. Every line-oriented list file
 * and every key=value or host:port value is split by one of the predefined grammars, so all
 * readers of one format split lines alike. Also the shell-style wildcard matcher.
 *
 * A matcher holds the results of its last match: its owner uses it from one thread at a time. */
#ifndef KYT_FOUNDATION_MATCHER_H
#define KYT_FOUNDATION_MATCHER_H

#include <kyt/pbuf.h>
#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct regexp_matcher_s {
  void *regexp;   /* pcre2_code_8 *, owned; NULL when compilation failed */
  pbuf_t results; /* one vbuf_t per capture group of the last match, slot 0 the whole match */
} regexp_matcher_t;

/* The predefined grammars; the comments name the groups readers use. */
typedef enum regexp_matcher_pattern_e {
  REGEXP_MATCHER_ACLENTRY = 0,               /* 1 entry (up to a TAB), 3 OK|LOG|REJECT, 5 arg */
  REGEXP_MATCHER_HOST_PORT = 1,              /* 2 [bracketed] host, 3 plain host, 5 port */
  REGEXP_MATCHER_MAPPING_ENTRY = 2,          /* 1 and 2 the two words */
  REGEXP_MATCHER_ROUTE_PREFIX = 3,           /* 1 marker % > <, 2 the prefix */
  REGEXP_MATCHER_ROUTE_LIST = 4,             /* 2 "!" 3 word 4 rest, or 6 marker 7 8 words 9 rest */
  REGEXP_MATCHER_USERLIST = 5,               /* 1 user, 2 second word, 3 rest */
  REGEXP_MATCHER_WORD_WORD = 6,              /* 1 and 2 */
  REGEXP_MATCHER_WORD_REST = 7,              /* 1 word, 2 rest */
  REGEXP_MATCHER_KEY_EQ_VALUE = 8,           /* 1 key, 2 value without surrounding blanks */
  REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST = 9, /* 1 key, 2 value, 4 what follows ";" */
  REGEXP_MATCHER_LIST_HEAD = 10,             /* 1 first item; group 0's length is what to cut */
  REGEXP_MATCHER_VALUE_SEMI_REST = 11,       /* 1 value, 3 what follows ";" */
  REGEXP_MATCHER_COUNT = 12
} regexp_matcher_pattern_t;

/* The pattern text of the predefined grammar of that number (a static string), or NULL for an
 * unknown number. */
const char *matcher_grammar(int pattern);
/* Compiles the predefined grammar of that number; -1 for an unknown number. */
int matcher_init(regexp_matcher_t *m, int pattern);
/* Compiles any pattern (PCRE2 default options); -1 and an ERROR line when it does not compile. */
int matcher_init_regexp(regexp_matcher_t *m, const char *pattern);
/* Empties the results and matches the text anchored at its start, within the limits of
 * matcher_match_context. Returns PCRE2's result: the number of groups set (>= 1) on a match, a
 * negative PCRE2 code otherwise (no match is -1, a limit reached PCRE2_ERROR_MATCHLIMIT or
 * PCRE2_ERROR_DEPTHLIMIT). */
int matcher_match(regexp_matcher_t *m, const char *text);

/* Patterns come from the configuration but run on what peers send: every match and substitution
 * of such a pattern runs with these limits instead of PCRE2's defaults (ten million), so that a
 * pattern that backtracks without end gives up quickly. The match limit counts backtracking steps
 * from one starting position of the subject; the depth limit bounds nested backtracking (and so
 * the memory one match takes). */
#define MATCHER_MATCH_LIMIT 100000u
#define MATCHER_DEPTH_LIMIT 10000u
/* The match context with those limits (a pcre2_match_context_8 *), made on the first call and
 * never freed; pass it to pcre2_match and pcre2_substitute. Read-only after creation: any thread
 * may use it at the same time as others. */
void *matcher_match_context(void);
/* The text of a group of the last match; "" when the group is empty or unset; NULL without m. */
const char *matcher_result(const regexp_matcher_t *m, int group);
/* For REGEXP_MATCHER_HOST_PORT: the host (without brackets), or "". */
const char *matcher_result_host(const regexp_matcher_t *m);
/* For REGEXP_MATCHER_HOST_PORT: the port, or NULL when none was given. */
const char *matcher_result_port(const regexp_matcher_t *m);
/* Frees the compiled pattern and the results; the matcher itself is the caller's. */
void matcher_destroy(regexp_matcher_t *m);
/* Scope-exit clean-up for PCRE2 match data: frees *p (a pcre2_match_data_8 *) and clears it. */
void matcher_free_match_data_ptr(void *p);

/* 1 when the whole text matches the shell-style pattern ("*", "?", "[set]", "[!set]"), else 0.
 * Case-sensitive; no escapes; an unclosed "[" stands for itself. */
int xstr_wildcardmatch(const char *pattern, const char *text);

#ifdef __cplusplus
}
#endif

#endif
