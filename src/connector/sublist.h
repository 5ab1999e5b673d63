/* Substitution lists: sed-like commands on regular expressions that the REGEXP_ keys of a
 * connector give, one command per value, applied in configuration order to addresses, message
 * texts and keywords.
 *
 * A command is "s", a delimiter ("/", "," or ":"), the pattern, the delimiter, the replacement
 * and, optionally, the delimiter and flags ("g" replaces every match, "i" ignores case, any other
 * flag character is ignored). Pattern and replacement cannot hold their delimiter: there is no
 * escape. The pattern is PCRE2's syntax, the replacement PCRE2's substitution syntax ("$1",
 * "${name}", "$$").
 *
 * Lists and commands are built once (a configuration pass) and then only read: any number of
 * threads may run them at the same time. Matches run within the limits of matcher_match_context,
 * so a pattern that backtracks without end leaves its text as it was. */
#ifndef KYT_CONNECTOR_SUBLIST_H
#define KYT_CONNECTOR_SUBLIST_H

#include <stdint.h>

#include <kyt/pbuf.h>
#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bit of subst_t.options: replace every match (PCRE2's global substitution option). */
#define SUBST_GLOBAL 0x100u

/* One compiled command. */
typedef struct subst_s {
  void *code;         /* pcre2_code_8 *, owned; NULL when the pattern does not compile */
  uint32_t options;   /* SUBST_GLOBAL or 0 */
  vbuf_t cmd;         /* the command as given */
  vbuf_t replacement; /* the replacement text */
} subst_t;

/* Commands in the order they run; owns them. */
typedef struct sublist_s {
  pbuf_t *commands; /* subst_t */
} sublist_t;

/* One command from `len` bytes of `cmd` (len < 0: strlen), or NULL when the text does not fit
 * the grammar (logged at DEBUG2). A pattern that does not compile still gives a command, which
 * leaves every text as it is (logged at WARNING). NULL cmd: NULL. */
subst_t *subst_create(const char *cmd, int len);
void subst_free(subst_t *s);
/* Empties `out` and writes into it `in` with the command applied: the first match replaced, or
 * every match with SUBST_GLOBAL; text without a match is copied. A command without a usable
 * pattern, a match that reaches the limits, and any other error of the substitution (a
 * replacement naming a group the pattern lacks) give `in` unchanged. 0, or -1 without a command
 * (`out` untouched). `in` and `out` must be different buffers; NULL `in` reads as empty. */
int subst_exec(const subst_t *s, const vbuf_t *in, vbuf_t *out);

/* Compiles `cmd` (len < 0: strlen) and appends it to *list, which is created on the first
 * command that fits the grammar. 0 appended, -1 dropped (the text is no command; *list stays as
 * it was). */
int sublist_append(sublist_t **list, const char *cmd, int len);
/* Runs every command in order, each on the result of the one before, the first on `len` bytes of
 * `subject` (len < 0: strlen; NULL: empty); `out` is emptied and gets the last result. Returns
 * the number of commands run; 0 for a NULL or empty list, and `out` is then untouched. `subject`
 * may lie inside `out`. */
int sublist_exec(const sublist_t *list, const char *subject, int len, vbuf_t *out);
/* The number of commands; 0 for NULL. */
int sublist_size(const sublist_t *list);
/* Frees the list and its commands; NULL is ignored. */
void sublist_free(sublist_t *list);

#ifdef __cplusplus
}
#endif

#endif
