/*
 * Picks a result text for a message by testing it against rows of conditions read from a file. A
 * list is created by name without touching its file; the first match reads the file under the
 * list's write lock, and searches then share the read lock. Each row is a result, a Tab and
 * comma-separated conditions, and the first row whose conditions all hold gives the result.
 * Conditions dispatch on the key's kind, then on the type of the message's own value. A refresh
 * only marks lists unread, so the next match reads their files again.
 */
#include "policy/filter.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <kyt/memory.h>
#include "foundation/dirs.h"
#include "foundation/log.h"
#include "foundation/matcher.h"
#include "foundation/mutex.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"

// The name is set once at creation and not changed afterwards, so only the flags and the rows need
// the lock. A search holds the lock for reading for as long as it uses a row, because a reload
// frees the rows.
struct filterlist_s {
  int flags;         // bit 0: read since the last refresh; guarded by lock
  pbuf_t *condlist;  // conditional_result_t, in file order; guarded by lock
  vbuf_t filename;   // as configured
  rwlock_t *lock;
};

namespace {

constexpr int kLoaded = 0x1;
constexpr size_t kMaxPath = 4095;

// filterlists_refresh takes a list's lock while holding this one. Code that already holds a list's
// lock must therefore not take this one, or the two can deadlock.
mutex_t filterlists_lock = {PTHREAD_MUTEX_INITIALIZER};
// Name as configured -> its list; guarded by filterlists_lock.
std::map<std::string, filterlist_t *> *filterlists = nullptr;

// The view points into the option and lasts no longer than it does. A missing text becomes an
// empty view, so the comparisons need no null check.
std::string_view text_of(const dorv_option_t *o) {
  int len = 0;
  const char *t = dorv_option_get2(o, &len);
  return t ? std::string_view(t, static_cast<size_t>(len)) : std::string_view();
}

// The precision of %.*s must be an int; passing a size_t through the variable arguments would be
// undefined.
int log_len(std::string_view s) { return static_cast<int>(s.size()); }

void free_condition(void *c) { condition_free(static_cast<condition_t *>(c)); }

// Called by the row list for each element it frees. Freeing the conditions list in turn runs
// free_condition on its elements, so one pbuf_free of condlist releases the whole tree.
void free_result(void *p) {
  auto r = static_cast<conditional_result_t *>(p);
  pbuf_free(r->conditions);
  vbuf_freeptr(&r->result);
  ovk_free(r);
}

// Lets the thread_local record in regex_matches be released when its thread ends.
struct MatchDataFree {
  void operator()(pcre2_match_data *md) const { pcre2_match_data_free(md); }
};

// A limit hit is outside data meeting an expression that backtracks without end: it must not
// flood the log, and the operator must still hear of it.
void report_limit(const condition_t *c, int rc) {
  kyt::Vbuf text;
  text.append("regexp `");
  text.append(kyt::view(c->pattern));
  text.append("' on key ");
  text.append(std::to_string(c->key));
  text.append(rc == PCRE2_ERROR_DEPTHLIMIT  ? " reached the depth limit"
              : rc == PCRE2_ERROR_HEAPLIMIT ? " reached the heap limit"
                                            : " reached the match limit");
  text.append(", taken as no match");
  // Threads holding the read lock share the condition, so the flag is swapped atomically and
  // exactly one of them sees the 0. The flag belongs to the condition, so a reload, which builds
  // new conditions, allows one fresh warning.
  std::atomic_ref<int> warned(const_cast<condition_t *>(c)->limit_warned);
  if (warned.exchange(1) == 0) {
    xlog(XLOG_WARNING, "%s: %s\n", "condition_match", text.data());
  } else {
    periodic_entry(nullptr, XLOG_GENERAL, text.get());
  }
}

// Whether the condition's expression matches anywhere in the text. One match record per thread:
// conditions run for every message a connector charges or routes.
bool regex_matches(const condition_t *c, std::string_view subject) {
  // One pair is enough because only the yes or no is used, not the positions of groups.
  thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> md(
      pcre2_match_data_create(1, nullptr));
  xlog(XLOG_DEBUG2, "%s: Does `%.*s' match the regexp?\n", "condition_compare", log_len(subject),
       subject.data());
  const int rc = pcre2_match(static_cast<const pcre2_code *>(c->re),
                             reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                             md.get(), static_cast<pcre2_match_context *>(matcher_match_context()));
  // 0: a match whose groups did not fit the one-pair record, still a match.
  if (rc >= 0) return true;
  // Only limit codes are reported. An ordinary mismatch and other negative codes fall through to a
  // quiet false.
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT) {
    report_limit(c, rc);
  }
  return false;
}

// `value` is the condition's own, except for an option the entry lacks (compared empty to empty).
bool compare_text(const condition_t *c, std::string_view entry, std::string_view value) {
  // Handled before the switch because a ~ condition keeps its expression in re and leaves value
  // unset, so the value argument means nothing for it.
  if (c->op == CONDITION_OP_REGEX) return regex_matches(c, entry);
  const char *f = "condition_compare";
  switch (c->op) {
    case CONDITION_OP_EQUAL:
      xlog(XLOG_DEBUG2, "%s: Is `%.*s' equal to `%.*s'?\n", f, log_len(entry), entry.data(),
           log_len(value), value.data());
      return entry == value;
    case CONDITION_OP_LESS:
      xlog(XLOG_DEBUG2, "%s: Is `%.*s' less than `%.*s'?\n", f, log_len(entry), entry.data(),
           log_len(value), value.data());
      // Text is ordered byte by byte, not by number: "10" is less than "9" here, while compare_int
      // would say the opposite.
      return entry < value;
    case CONDITION_OP_GREATER:
      xlog(XLOG_DEBUG2, "%s: Is `%.*s' greater than `%.*s'?\n", f, log_len(entry), entry.data(),
           log_len(value), value.data());
      return entry > value;
    case CONDITION_OP_BEGINS:
      xlog(XLOG_DEBUG2, "%s: Does '%.*s' begin with %d chars: `%.*s'?\n", f, log_len(entry),
           entry.data(), log_len(value), log_len(value), value.data());
      // An empty value is a prefix and a suffix of any text, so ^ and $ with nothing to look for
      // hold.
      return entry.starts_with(value);
    case CONDITION_OP_ENDS:
      xlog(XLOG_DEBUG2, "%s: Does '%.*s' end with %d chars: `%.*s'?\n", f, log_len(entry),
           entry.data(), log_len(value), log_len(value), value.data());
      return entry.ends_with(value);
    default:
      return false;
  }
}

bool compare_int(const condition_t *c, int entry) {
  const char *f = "condition_compare";
  const int value = dorv_option_getint(c->value, 0);
  switch (c->op) {
    case CONDITION_OP_EQUAL:
      xlog(XLOG_DEBUG2, "%s: Is %d equal to %d?\n", f, entry, value);
      return entry == value;
    case CONDITION_OP_LESS:
      xlog(XLOG_DEBUG2, "%s: Is %d less than %d?\n", f, entry, value);
      return entry < value;
    case CONDITION_OP_GREATER:
      xlog(XLOG_DEBUG2, "%s: Is %d greater than %d?\n", f, entry, value);
      return entry > value;
    case CONDITION_OP_BEGINS:
    case CONDITION_OP_ENDS:
      // The number is compared as its decimal digits, so 1234 begins with 12 and ends with 34.
      return compare_text(c, std::to_string(entry), text_of(c->value));
    case CONDITION_OP_REGEX:
      xlog(XLOG_WARNING, "%s: unsupported value type for regexp matching of key %d\n", f, c->key);
      return false;
    default:
      return false;
  }
}

// A number as keys are written: a leading 0x hexadecimal, a leading 0 octal, else decimal. The
// bytes it took in *used (0 when there is no number); -1 past 65535, which no tag reaches.
long parse_tag(std::string_view t, size_t *used) {
  int base = 10;
  size_t i = 0;
  if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    i = 2;
  } else if (!t.empty() && t[0] == '0') {
    base = 8;
  }
  const size_t first = i;
  long n = 0;
  for (; i < t.size(); i++) {
    const int ch = static_cast<unsigned char>(t[i]);
    // 99 is above the three bases, so a character that is no digit ends the number. A digit too
    // large for the base ends it too: "08:x" stops after the 0, and the caller then finds an 8
    // where the colon should be.
    int d = std::isdigit(ch) ? ch - '0' : std::isxdigit(ch) ? std::tolower(ch) - 'a' + 10 : 99;
    if (d >= base) break;
    // Once past the limit n stops growing, so a long run of digits cannot overflow it, yet the
    // digits are still consumed and counted in *used.
    if (n <= CONDITION_KEY_TLV_LAST) n = n * base + d;
  }
  *used = i == first && base == 16 ? 0 : i;
  return n > CONDITION_KEY_TLV_LAST ? -1 : n;
}

// Carries the condition into the option walk and the answer back out, since the callback has only
// one pointer argument.
struct TlvMatch {
  const condition_t *c;
  bool held;
};

// Called for each keyed option of the entry, whose text is a tag, a colon and the value. The same
// tag may occur several times and one that holds is enough; after that the remaining calls return
// at once.
void compare_tlv(dorv_option_t *o, void *arg) {
  auto m = static_cast<TlvMatch *>(arg);
  if (m->held) return;
  const std::string_view t = text_of(o);
  size_t used = 0;
  const long tag = parse_tag(t, &used);
  // The size test must come before t[used], which would otherwise read past a text that is only a
  // number. A colon with nothing after it is accepted and compares as an empty value.
  if (used == 0 || tag == 0 || used >= t.size() || t[used] != ':' || tag != m->c->key) return;
  const std::string_view text = t.substr(used + 1);
  const std::string_view value = text_of(m->c->value);
  xlog(XLOG_DEBUG2, "%s: Compare with custom field 0x%x: `%.*s' (length %d) with given `%.*s'\n",
       "condition_match", static_cast<unsigned>(tag), log_len(text), text.data(), log_len(text),
       log_len(value), value.data());
  m->held = compare_text(m->c, text, value);
}

// The entry's first custom option is one length byte, the name and the value; a length byte that
// claims more than the option holds makes the option unusable, not a read past its end.
bool compare_custom(const condition_t *c, QE *qe) {
  int len = 0;
  const char *raw = qe_option_get2(qe, DORV_CUSTOM_OPTION, &len);
  if (!raw || len < 1) {
    xlog(XLOG_DEBUG2, "%s: no, qe has no custom option\n", "condition_match");
    return false;
  }
  const std::string_view all(raw, static_cast<size_t>(len));
  // The cast keeps a length byte of 128 or more positive; as a signed char it would turn into a
  // huge size. For the bytes 3, f, o, o, B, A, R the name is "foo" and the value "BAR".
  const size_t namelen = static_cast<unsigned char>(all[0]);
  // The subtraction cannot wrap, because len is at least 1 here. A name that fills the option
  // exactly is accepted and leaves an empty value.
  if (namelen > all.size() - 1) {
    // The option came from a peer: summarised, so that a stream of them cannot flood the log.
    kyt::Vbuf text("custom option claims a name longer than the option, condition on `*");
    text.append(kyt::view(c->custom_name));
    text.append("' does not hold");
    periodic_entry(nullptr, XLOG_GENERAL | XLOG_WARNING, text.get());
    return false;
  }
  const std::string_view name = all.substr(1, namelen);
  if (name != kyt::view(c->custom_name)) {
    xlog(XLOG_DEBUG2, "%s: no, qe has custom key `%.*s'\n", "condition_match", log_len(name),
         name.data());
    return false;
  }
  return compare_text(c, all.substr(1 + namelen), text_of(c->value));
}

// One condition's value (the text from `value`, `len` bytes); false when a ~ expression does
// not compile (logged).
bool set_value(condition_t *c, const char *value, size_t len) {
  xlog(XLOG_DEBUG2, "%s: using value (len=%d) %.*s\n", "parse_condition_line",
       static_cast<int>(len), static_cast<int>(len), value);
  if (c->op != CONDITION_OP_REGEX) {
    c->value = dorv_option_create_string(c->key, value, static_cast<int>(len));
    return true;
  }
  // The source of the expression is kept beside the compiled form so that report_limit can name
  // it.
  kyt::append(&c->pattern, std::string_view(value, len));
  int error = 0;
  PCRE2_SIZE offset = 0;
  c->re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(value), len, 0, &error, &offset, nullptr);
  if (c->re) return true;
  PCRE2_UCHAR message[256];
  pcre2_get_error_message(error, message, sizeof message);
  xlog(XLOG_ERROR, "%s: regexp `%.*s' error at %ld: `%s'\n", "parse_condition_line",
       static_cast<int>(len), value, static_cast<long>(offset), reinterpret_cast<char *>(message));
  return false;
}

// The cast matters in both helpers: isspace and isalnum are undefined for negative values, which
// bytes above 127 give where char is signed.
bool is_blank(char ch) { return std::isspace(static_cast<unsigned char>(ch)) && ch != '\0'; }
bool is_key_char(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; }

// -1 stands for no operator, and the end of the line gives it too. A line with a key alone is
// therefore rejected.
int op_of(char ch) {
  switch (ch) {
    case '=':
      return CONDITION_OP_EQUAL;
    case '<':
      return CONDITION_OP_LESS;
    case '>':
      return CONDITION_OP_GREATER;
    case '^':
      return CONDITION_OP_BEGINS;
    case '$':
      return CONDITION_OP_ENDS;
    case '~':
      return CONDITION_OP_REGEX;
    default:
      return -1;
  }
}

using ConditionPtr = std::unique_ptr<condition_t, decltype(&condition_free)>;

// The five-state reader of a condition line; the end of the line counts as a NUL character.
pbuf_t *parse_condition_line(std::string_view line) {
  enum State { kKey, kOp, kBeforeValue, kValue, kAfterValue };
  const char *f = "parse_condition_line";
  const std::string text(line);  // for the error lines
  // The smart pointers own the list and the condition being built, so the early null returns
  // release both.
  std::unique_ptr<pbuf_t, decltype(&pbuf_free)> list(pbuf_create(4, 0, free_condition), &pbuf_free);
  ConditionPtr cond(nullptr, &condition_free);
  State state = kKey;
  size_t keystart = 0;
  size_t valuestart = 0;
  // For "k=abc" the = at 1 ends the key and, by falling through, is also read as the operator. The
  // value starts at 2, and the NUL at 5 closes it with length 3.
  for (size_t pos = 0; pos <= line.size(); pos++) {
    const char ch = pos < line.size() ? line[pos] : '\0';
    switch (state) {
      case kAfterValue:
        if (is_blank(ch)) continue;
        if (ch == '\0') return list.release();
        // The first character of a key after a comma is taken as it is ("*" of a custom name).
        keystart = pos;
        state = kKey;
        continue;
      case kKey:
        // Blanks are not skipped before the first key, so a line that starts with one fails here.
        if (is_key_char(ch) || (pos == 0 && ch == '*')) continue;
        cond.reset(pos > keystart
                       ? condition_create(line.data() + keystart, static_cast<int>(pos - keystart))
                       : nullptr);
        if (!cond) {
          xlog(XLOG_ERROR, "%s: parse error at pos %d: %s\n", f, static_cast<int>(pos),
               text.c_str());
          return nullptr;
        }
        state = kOp;
        [[fallthrough]];
      case kOp: {
        if (is_blank(ch)) continue;
        const int op = op_of(ch);
        if (op < 0) {
          xlog(XLOG_ERROR, "%s: unknown operator at pos %d: %s\n", f, static_cast<int>(pos),
               text.c_str());
          return nullptr;
        }
        cond->op = op;
        xlog(XLOG_DEBUG2, "%s: using op %d\n", f, op);
        state = kBeforeValue;
        continue;
      }
      case kBeforeValue:
        if (is_blank(ch)) continue;
        // A line that ends after the operator drops the condition it began.
        if (ch == '\0') return list.release();
        // Falling through lets a comma straight after the operator close an empty value: "k=,j=1"
        // yields two conditions, the first with empty text.
        valuestart = pos;
        state = kValue;
        [[fallthrough]];
      case kValue:
        if (ch != ',' && ch != '\0') continue;
        // Blanks before the comma belong to the value: "k=a ,j=1" compares k with "a" and a
        // trailing blank.
        if (!set_value(cond.get(), line.data() + valuestart, pos - valuestart)) return nullptr;
        // The list owns the condition from here on, and cond is empty until the next key.
        pbuf_append(list.get(), cond.release());
        if (ch == '\0') return list.release();
        state = kAfterValue;
        continue;
    }
  }
  return list.release();
}

void free_list(filterlist_t *l) {
  pbuf_free(l->condlist);
  vbuf_freeptr(&l->filename);
  rwlock_free(l->lock);
  ovk_free(l);
}

// The path of a list's file; empty (logged) when it would be too long.
std::string path_of(std::string_view name) {
  if (name.starts_with('/')) return std::string(name.substr(0, kMaxPath));
  // The directory string is ours to free, which has to wait until the error line has used it.
  char *dir = kytdir_init();
  std::string path = std::string(dir) + "/" + std::string(name);
  if (path.size() > kMaxPath) {
    xlog(XLOG_ERROR, "%s: filename %s/%.*s too long\n", "filterlist_load", dir, log_len(name),
         name.data());
    path.clear();
  }
  ovk_free(dir);
  return path;
}

struct FileClose {
  void operator()(FILE *f) const { std::fclose(f); }
};

}  // namespace

extern "C" {

// A negative len means the key ends with a NUL. The result is zeroed apart from the key and the
// names, so the caller still has to set the operator and value. Null for an empty or unknown key.
condition_t *condition_create(const char *key, int len) {
  if (!key) return nullptr;
  // The key may be a slice of a longer line, so it is copied to get the terminator that
  // dorv_getkey needs.
  const std::string text(key, len < 0 ? std::strlen(key) : static_cast<size_t>(len));
  if (text.empty()) return nullptr;
  auto c = static_cast<condition_t *>(ovk_calloc(1, sizeof(condition_t)));
  vbuf_init0(&c->custom_name);
  vbuf_init0(&c->pattern);
  if (text[0] == '*') {
    c->key = DORV_CUSTOM_OPTION;
    kyt::append(&c->custom_name, std::string_view(text).substr(1));
    xlog(XLOG_DEBUG2, "%s: using custom key %s\n", __func__, text.c_str() + 1);
    return c;
  }
  c->key = dorv_getkey(text.c_str());
  if (c->key <= 0) {
    condition_free(c);
    return nullptr;
  }
  xlog(XLOG_DEBUG2, "%s: using key %d\n", __func__, c->key);
  return c;
}

// Also used on half-built conditions, from a failed key lookup or a line that broke off, so value
// and re may both still be null.
void condition_free(condition_t *c) {
  if (!c) return;
  dorv_option_free(c->value);
  pcre2_code_free(static_cast<pcre2_code *>(c->re));
  vbuf_freeptr(&c->custom_name);
  vbuf_freeptr(&c->pattern);
  ovk_free(c);
}

// The caller frees the list with pbuf_free, which frees the conditions with it.
pbuf_t *conditions_parse(const char *line) {
  if (!line) return nullptr;
  return parse_condition_line(line);
}

// The conditions are joined by "and", and the first that fails ends the test. An empty list
// therefore holds for any entry.
int conditions_match(const pbuf_t *conditions, QE *qe, void *) {
  for (int i = 0; i < pbuf_size(conditions); i++) {
    auto c = static_cast<const condition_t *>(pbuf_getat(conditions, i));
    if (!condition_match(c, qe)) {
      xlog(XLOG_DEBUG2, "%s: no, comparision with option %d failed\n", __func__, c ? c->key : 0);
      return 0;
    }
  }
  return 1;
}

int condition_match(const condition_t *c, QE *qe) {
  if (!c || !qe) return 0;
  // These keys name tags inside keyed options rather than options of their own, so they are
  // handled before the type lookup. If the tag is absent the callback never compares anything and
  // the condition fails, unlike an absent plain option below.
  if (c->key >= CONDITION_KEY_TLV_FIRST && c->key <= CONDITION_KEY_TLV_LAST) {
    TlvMatch m{c, false};
    qe_foreach_keyed_option(qe, DORV_KEY_SMPPOPTION, compare_tlv, &m);
    return m.held;
  }
  xlog(XLOG_DEBUG2, "%s: comparing key %d (custom name `%s') with op %d\n", __func__, c->key,
       vbuf_notnull(&c->custom_name), c->op);
  if (c->key == DORV_CUSTOM_OPTION) return compare_custom(c, qe);
  // The entry's type, not the condition's, selects the comparison, so the same < is numeric for
  // one option and bytewise for another.
  switch (qe_option_gettype(qe, c->key)) {
    case DORV_TYPE_INT:
    case DORV_TYPE_TIME:
      return compare_int(c, qe_option_getint(qe, c->key, 0));
    case DORV_TYPE_STRING: {
      int len = 0;
      const char *t = qe_option_get2(qe, c->key, &len);
      return compare_text(c, t ? std::string_view(t, static_cast<size_t>(len)) : "",
                          text_of(c->value));
    }
    case DORV_TYPE_NONE:
      // An absent option compares the empty text with an empty value: =, ^ and $ hold for it
      // whatever the condition's value, < and > never do.
      return compare_text(c, "", "");
    default:
      xlog(XLOG_WARNING, "%s: ignoring key %d with unknown value type\n", __func__, c->key);
      return 0;
  }
}

void filterlists_init(void) {
  kyt::MutexLock guard(&filterlists_lock);
  if (!filterlists) filterlists = new std::map<std::string, filterlist_t *>;
}

// Frees the lists without taking their locks, so no search may be running and pointers from
// filterlist_findbyname must not be used afterwards.
void filterlists_cleanup(void) {
  kyt::MutexLock guard(&filterlists_lock);
  if (!filterlists) return;
  for (auto &[name, list] : *filterlists) free_list(list);
  delete filterlists;
  filterlists = nullptr;
}

// The same name gives the same pointer, which stays valid across refreshes until
// filterlists_cleanup. The file is not looked at here, so a missing one shows up only at the first
// match.
filterlist_t *filterlist_findbyname(const char *name) {
  if (!name) return nullptr;
  xlog(XLOG_DEBUG, "%s: Finding/adding filterlist %s\n", __func__, name);
  kyt::MutexLock guard(&filterlists_lock);
  if (!filterlists) filterlists = new std::map<std::string, filterlist_t *>;
  // Indexing inserts a null entry for a new name, and the reference lets the new list be stored
  // without a second lookup.
  filterlist_t *&slot = (*filterlists)[name];
  if (!slot) {
    slot = static_cast<filterlist_t *>(ovk_calloc(1, sizeof(filterlist_t)));
    vbuf_init0(&slot->filename);
    vbuf_append2(&slot->filename, name, static_cast<int>(std::strlen(name)));
    slot->lock = rwlock_create();
  }
  return slot;
}

// The caller must hold the list's write lock, as filterlist_match does, because the rows are freed
// and rebuilt in place.
int filterlist_load(filterlist_t *list) {
  if (!list) return -1;
  const char *f = __func__;
  const std::string path = path_of(kyt::view(list->filename));
  if (path.empty()) return -1;
  // The "e" closes the descriptor on exec, so a child program does not inherit it.
  std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "re"));
  if (!file) {
    xlog(XLOG_ERROR, "%s: can't open %s\n", f, path.c_str());
    return -1;
  }
  // The old rows go only once the file is open, and must go before reading, or a reload would
  // append to them.
  pbuf_free(list->condlist);
  list->condlist = nullptr;
  int rc = 0;
  char *raw = nullptr;
  size_t room = 0;
  int row = 0;
  for (ssize_t n; (n = getline(&raw, &room, file.get())) >= 0;) {
    // Comments and empty lines are counted too, so the number logged is the line's place in the
    // file.
    row++;
    std::string_view line(raw, static_cast<size_t>(n));
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);  // a line end written elsewhere
    // Blanks before a comment stay: a value may end in one.
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    // A comment on its own line must start in the first column. Blanks before the # would leave a
    // non-empty line without a Tab, which fails the load.
    if (line.empty()) continue;
    xlog(XLOG_DEBUG2, "%s: read line %d: `%.*s'\n", f, row, log_len(line), line.data());
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      xlog(XLOG_ERROR, "%s: missing Tab on line %d in %s\n", f, row, path.c_str());
      rc = -1;
      // Errors leave the loop with break rather than return, so that raw is still freed below.
      break;
    }
    // The first Tab divides the row, so a result may hold blanks but no Tab. The conditions must
    // follow that Tab directly, as the parser rejects a leading blank.
    const std::string_view result = line.substr(0, tab);
    const std::string conditions(line.substr(tab + 1));
    xlog(XLOG_DEBUG2, "%s: value %.*s for condition %s\n", f, log_len(result), result.data(),
         conditions.c_str());
    pbuf_t *parsed = parse_condition_line(conditions);
    if (!parsed) {
      rc = -1;
      break;
    }
    auto r = static_cast<conditional_result_t *>(ovk_calloc(1, sizeof(conditional_result_t)));
    r->conditions = parsed;
    vbuf_init0(&r->result);
    kyt::append(&r->result, result);
    if (!list->condlist) list->condlist = pbuf_create(8, 0, free_result);
    pbuf_append(list->condlist, r);
  }
  // getline allocates and grows this buffer with malloc, so it goes back through free and not
  // ovk_free.
  std::free(raw);
  xlog(XLOG_DEBUG2, "%s: found %d conditional results in %s\n", f, pbuf_size(list->condlist),
       path.c_str());
  // Set only when the whole file was read. After an error the rows read so far stay in memory, but
  // filterlist_match will not search an unmarked list and tries the file again on its next call.
  if (rc == 0) list->flags |= kLoaded;
  return rc;
}

// Returns 1 for the first row that holds, so file order decides between rows that overlap. Returns
// 0 when none does or the file cannot be read, and leaves result untouched then; result may be
// null.
int filterlist_match(filterlist_t *list, QE *qe, vbuf_t *result) {
  if (!list || !qe) return 0;
  const char *f = __func__;
  // A refresh between the read and the next look may leave the list unread again: read again.
  for (;;) {
    rwlock_readlock(list->lock);
    // Leaves the loop with the read lock still held; the search below relies on it and releases it
    // on both ways out.
    if (list->flags & kLoaded) break;
    // The read lock must be dropped first, since a writer waits for readers and would wait for
    // this very thread.
    rwlock_unlock_reader(list->lock);
    rwlock_writelock(list->lock);
    // The flag is tested again because another thread may have read the file while this one waited
    // for the write lock.
    const bool ok = (list->flags & kLoaded) || filterlist_load(list) == 0;
    rwlock_unlock_writer(list->lock);
    if (!ok) return 0;
  }
  const int n = pbuf_size(list->condlist);
  xlog(XLOG_DEBUG, "%s: search %d conditional results\n", f, n);
  for (int i = 0; i < n; i++) {
    auto r = static_cast<const conditional_result_t *>(pbuf_getat(list->condlist, i));
    xlog(XLOG_DEBUG2, "%s: comparing qe with %d conditions\n", f, pbuf_size(r->conditions));
    if (!conditions_match(r->conditions, qe, nullptr)) continue;
    xlog(XLOG_DEBUG2, "%s: yes, everything matched!\n", f);
    // Both this and the log line below use the row, so they come before the unlock; after it a
    // reload could free r.
    if (result) {
      vbuf_init(result);
      vbuf_appendbuf(result, &r->result);
    }
    xlog(XLOG_DEBUG, "%s: return %s\n", f, vbuf_notnull(&r->result));
    rwlock_unlock_reader(list->lock);
    return 1;
  }
  rwlock_unlock_reader(list->lock);
  return 0;
}

void filterlists_refresh(void) {
  kyt::MutexLock guard(&filterlists_lock);
  if (!filterlists) return;
  for (auto &[name, list] : *filterlists) {
    // Waits for searches in progress on this list. The old rows stay in memory, unsearched, until
    // the next successful open replaces them.
    rwlock_writelock(list->lock);
    list->flags &= ~kLoaded;
    rwlock_unlock_writer(list->lock);
  }
}

}  // extern "C"
