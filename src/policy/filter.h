/* Message filters: conditions on an entry's options, and filter lists that map the first set of
 * conditions an entry meets to a result text (the price of the CHARGES lists).
 *
 * A condition line is comma-separated conditions, each a key, an operator and a value:
 *   key    a DORV keyword name or number (a leading 0x hexadecimal, a leading 0 octal), "*" and a
 *          custom option's name, or an SMPP optional parameter tag from 5120 to 65535;
 *   op     = equal, < less, > greater, ^ begins with, $ ends with, ~ matches the expression;
 *   value  everything up to the next comma or the end of the line, inner and trailing blanks
 *          included (so no value holds a comma).
 * Blanks may stand around the operator and after a comma. A line that ends right after an
 * operator drops that last condition; a trailing comma is accepted; a line whose conditions were
 * all dropped is an empty list, which every entry meets.
 *
 * Comparison: integer and time options compare as numbers (^ and $ on their decimal text), text
 * options as bytes; for an option the entry lacks the empty text is compared with an empty value
 * (not the condition's), so that =, ^ and $ hold whatever the value, < and > never do, and ~ runs
 * on the empty text. An SMPP tag is tested against the entry's SMPPOPTION
 * values "tag:text" (held when one of them compares true); a custom option against the entry's
 * first custom option, whose name must equal the condition's. Expressions (~) run on text only,
 * within the match and depth limits of matcher_match_context: an expression that reaches a limit
 * is taken as no match and reported at WARNING (once per condition, repeats summarised).
 *
 * A filter list is a file of lines "result<TAB>conditions" ("#" starts a comment; blanks before
 * it are kept), read at its first match and again at the first match after each refresh. A line
 * without a tab or with conditions that do not parse stops the reading: the list then matches
 * nothing until a later read succeeds.
 *
 * Ownership: a condition list (pbuf_t of condition_t) owns its conditions; the registry owns every
 * filter list, from the first time its name is asked for until filterlists_cleanup. Every function
 * accepts NULL.
 *
 * Thread safety: conditions are read-only once parsed: any number of threads may match them at
 * once (each thread has its own match data). A list's `lock` is a read-write lock: matches share
 * it, a read and a refresh take it alone. The registry has its own lock, taken before a list's. */
#ifndef KYT_POLICY_FILTER_H
#define KYT_POLICY_FILTER_H

#include <kyt/dorvtype.h>
#include <kyt/pbuf.h>
#include <kyt/qetype.h>
#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Operators of a condition. */
#define CONDITION_OP_EQUAL 0   /* = */
#define CONDITION_OP_LESS 1    /* < */
#define CONDITION_OP_GREATER 2 /* > */
#define CONDITION_OP_BEGINS 3  /* ^ */
#define CONDITION_OP_ENDS 4    /* $ */
#define CONDITION_OP_REGEX 6   /* ~ */

/* Keys from here to 65535 are SMPP optional parameter tags. */
#define CONDITION_KEY_TLV_FIRST 5120
#define CONDITION_KEY_TLV_LAST 65535

typedef struct condition_s {
  int op;               /* CONDITION_OP_* */
  int key;              /* DORV keyword; 199 a custom option; 5120 to 65535 an SMPP TLV tag */
  dorv_option_t *value; /* the value as a string option made for `key`; NULL for ~ */
  void *re;             /* the compiled expression (pcre2_code) of ~; NULL otherwise */
  vbuf_t custom_name;   /* the custom option's name (key 199) */
  vbuf_t pattern;       /* the expression's text (~), for the limit warning */
  int limit_warned;     /* 1 once a limit hit was reported at WARNING; read and set atomically */
} condition_t;

/* One line of a filter list: all conditions (owned) must hold for the result. */
typedef struct conditional_result_s {
  pbuf_t *conditions;
  vbuf_t result;
} conditional_result_t;

typedef struct filterlist_s filterlist_t;

/* A condition without operator and value for the key text (`len` bytes, < 0: strlen): "*name" a
 * custom option, else a DORV keyword name or number. NULL (nothing logged) when the text names no
 * usable key (a number of 0 or less, an unknown name, an empty text). The caller owns it
 * (condition_free). */
condition_t *condition_create(const char *key, int len);
void condition_free(condition_t *cond);
/* The conditions of a line, owned by the caller (pbuf_free frees them), or NULL when the line does
 * not parse (logged at ERROR with the position). */
pbuf_t *conditions_parse(const char *line);
/* 1 when every condition holds for the entry (a NULL list holds), else 0. `unused` is ignored. */
int conditions_match(const pbuf_t *conditions, QE *qe, void *unused);
/* 1 when the one condition holds for the entry, else 0 (and for NULL). The entry is only read. */
int condition_match(const condition_t *cond, QE *qe);

/* Creates the registry (start). */
void filterlists_init(void);
/* Frees the registry with every list (shutdown); no match may run. */
void filterlists_cleanup(void);
/* The list of that file name, registered empty and unread on first use (logs "Finding/adding
 * filterlist"). The list lives until filterlists_cleanup. Any thread; takes the registry's lock. */
filterlist_t *filterlist_findbyname(const char *name);
/* Reads the list's file (a name not beginning with "/" is under the installation directory),
 * replacing its lines; 0, or -1 when the file cannot be opened (old lines kept), the path is too
 * long, or a line fails (the lines before it kept, the list left unread). REQUIRES: the list's
 * lock held for writing. */
int filterlist_load(filterlist_t *list);
/* 1 and the first matching line's result in `result` (emptied first; may be NULL); 0 when no line
 * matches, the list cannot be read, or `list` or `qe` is NULL. An unread list is read first. Any
 * thread; takes the list's lock (for reading; for writing while it reads the file). */
int filterlist_match(filterlist_t *list, QE *qe, vbuf_t *result);
/* Marks every list unread, so that each is read again at its next match (configuration refresh).
 * Takes the registry's lock, then each list's for writing. */
void filterlists_refresh(void);

#ifdef __cplusplus
}
#endif

#endif
