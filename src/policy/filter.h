/* Message filters: conditions on an entry's options, and filter lists that map the first set of
 * conditions an entry meets to a result text (the price of the CHARGES lists).
 *
 * A condition line is comma-separated conditions, each a key (a DORV keyword name or number, a
 * custom option's name, or an SMPP optional parameter tag), an operator (= < > ^ $ ~) and a value.
 * A filter list is a file of lines "result<TAB>conditions", read lazily at its first match after a
 * refresh.
 *
 * Ownership: a condition list (pbuf_t of condition_t) owns its conditions; the registry owns every
 * filter list, from the first time its name is asked for until filterlists_cleanup. A list's
 * `lock` guards its lines and load state. Every function accepts NULL.
 *
 * TODO(stand-in): conditions and filter lists are not built yet: no condition line parses, lists
 * only register their names and never match. */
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

typedef struct condition_s {
  int op;               /* CONDITION_OP_* */
  int key;              /* DORV keyword; 199 a custom option; 5120 to 65535 an SMPP TLV tag */
  dorv_option_t *value; /* the value as a string option made for `key`; NULL for ~ */
  void *re;             /* the compiled expression (pcre2_code) of ~; NULL otherwise */
  vbuf_t custom_name;   /* the custom option's name (key 199) */
} condition_t;

/* One line of a filter list: all conditions (owned) must hold for the result. */
typedef struct conditional_result_s {
  pbuf_t *conditions;
  vbuf_t result;
} conditional_result_t;

typedef struct filterlist_s filterlist_t;

/* The conditions of a line, owned by the caller (pbuf_free frees them), or NULL when the line does
 * not parse (logged). */
pbuf_t *conditions_parse(const char *line);
/* 1 when every condition holds for the entry (a NULL list holds), else 0. `unused` is ignored. */
int conditions_match(const pbuf_t *conditions, QE *qe, void *unused);
/* 1 when the one condition holds for the entry, else 0. */
int condition_match(const condition_t *cond, QE *qe);

/* Creates the registry (start). */
void filterlists_init(void);
/* Frees the registry with every list (shutdown). */
void filterlists_cleanup(void);
/* The list of that file name, registered empty and unread on first use. Any thread; takes the
 * registry's lock. */
filterlist_t *filterlist_findbyname(const char *name);
/* 1 and the first matching line's result in `result` (replacing what it held); 0 when no line
 * matches or the list cannot be read. Any thread; takes the list's lock. */
int filterlist_match(filterlist_t *list, QE *qe, vbuf_t *result);
/* Marks every list unread, so that each is read again at its next match (configuration refresh). */
void filterlists_refresh(void);

#ifdef __cplusplus
}
#endif

#endif
