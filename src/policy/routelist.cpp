// Route targets, the registry of routing lists and the reader of routing-list files.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorgroup.h"
#include "connector/connectorlists.h"
#include "connector/connectortype.h"
#include "foundation/config_reader.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/matcher.h"
#include "foundation/refcount.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "plugin/plugin.h"
#include "policy/filter.h"
#include "policy/kwsession.h"
#include "policy/routelistpriv.h"
#include "policy/routelisttype.h"

namespace {

// Free callback for the options pbuf, whose signature passes `void *`; the cast gives
// dorv_option_free its own type back.
void free_option(void *o) { dorv_option_free(static_cast<dorv_option_t *>(o)); }

// Why an out is refused.
enum class Refusal { kConnectorAfterGroup, kGroupAfterConnectors, kSecondGroup, kUnknown };

// The warning about a refused out, in its form with or without the file name.
void refuse(Refusal why, const char *filename, const char *name) {
  // The name is written out because `__func__` would print `refuse` here, and the warning is meant
  // to point at rle_addout. The parsing helpers further down name their callers in their messages
  // in the same way.
  const char *f = "rle_addout";
  switch (why) {
    case Refusal::kConnectorAfterGroup:
      if (filename) {
        xlog(XLOG_WARNING,
             "%s: route target in file `%s' already contains a group, can't add individual "
             "connector `%s'\n",
             f, filename, name);
      } else {
        xlog(XLOG_WARNING,
             "%s: route target already contains a group, can't add individual connector `%s'\n", f,
             name);
      }
      return;
    case Refusal::kGroupAfterConnectors:
      if (filename) {
        xlog(XLOG_WARNING,
             "%s: route target in file `%s' already contains individual connectors, can't add "
             "connector group `%s'\n",
             f, filename, name);
      } else {
        xlog(XLOG_WARNING,
             "%s: route target already contains individual connectors, can't add connector group "
             "`%s'\n",
             f, name);
      }
      return;
    case Refusal::kSecondGroup:
      if (filename) {
        xlog(XLOG_WARNING,
             "%s: route target in file `%s' already contains a group, can't add additional group "
             "`%s'\n",
             f, filename, name);
      } else {
        xlog(XLOG_WARNING,
             "%s: route target already contains a group, can't add additional group `%s'\n", f,
             name);
      }
      return;
    case Refusal::kUnknown:
      if (filename) {
        xlog(XLOG_WARNING, "%s: route target connector `%s' not found in file `%s', ignored\n", f,
             name, filename);
      } else {
        xlog(XLOG_WARNING, "%s: route target connector `%s' not found, ignored\n", f, name);
      }
      return;
  }
}

}  // namespace

extern "C" {

// Connectors in `outs` are borrowed, hence PBUF_NOFREE: dropping a target must not free a
// connector that other targets point to. `options` stays NULL until routetarget_addoption0 gets
// the first option.
routetarget_t *routetarget_create(void) {
  auto t = static_cast<routetarget_t *>(ovk_calloc(1, sizeof(routetarget_t)));
  t->lock = mutex_create();
  t->outs = pbuf_create(2, 0, PBUF_NOFREE);
  vbuf_init0(&t->username);
  return t;
}

// Frees what the target owns. The connectors in `outs` and the `group` belong to the connector
// registry and are left alone; the options go with their pbuf through free_option.
void routetarget_free(routetarget_t *t) {
  if (!t) return;
  mutex_destroy(t->lock);
  pbuf_free(t->outs);
  url_free(t->url);
  ovk_free(t->urltext);
  ovk_free(t->pluginarg);
  vbuf_freeptr(&t->username);
  pbuf_free(t->options);
  ovk_free(t);
}

// A target holds either individual connectors or one group, and the first name accepted decides
// which. With `c1,g1`, c1 goes into `outs` and g1 is refused; with `g1,c1`, the group is set and
// c1 is refused. A refused or unknown name is only logged and the names after it are still tried,
// so the result is 0 in every case.
int rle_addout(routetarget_t *t, const char *name, const char *filename) {
  if (!t || !name) return 0;
  // Connectors are looked up before groups, so a name that exists as both means the connector.
  if (connector_t *c = connector_getbyname(name)) {
    if (t->group) {
      refuse(Refusal::kConnectorAfterGroup, filename, name);
      return 0;
    }
    // There is no check for duplicates: a connector named twice is in the list twice.
    pbuf_append(t->outs, c);
    xlog(XLOG_DEBUG, "%s: added connector `%s', list size now %d\n", __func__, name,
         pbuf_size(t->outs));
    return 0;
  }
  if (connectorgroup_t *g = connectorgroup_get(name)) {
    if (t->group) {
      refuse(Refusal::kSecondGroup, filename, name);
    } else if (pbuf_size(t->outs) > 0) {
      refuse(Refusal::kGroupAfterConnectors, filename, name);
    } else {
      t->group = g;
      xlog(XLOG_DEBUG, "%s: added connector group `%s'\n", __func__, name);
    }
    return 0;
  }
  refuse(Refusal::kUnknown, filename, name);
  return 0;
}

// Takes ownership of `o` in every case; without a target the option is freed here, so a caller
// must not touch it after the call.
void routetarget_addoption0(routetarget_t *t, dorv_option_t *o) {
  if (!o) return;
  if (!t) {
    dorv_option_free(o);
    return;
  }
  if (!t->options) t->options = pbuf_create(4, 0, free_option);
  pbuf_append(t->options, o);
}

// Copies the individual connectors as borrowed pointers, the user name, and a duplicate of each
// option, so that both targets can be freed independently. The other fields keep the values
// routetarget_create gives them. A NULL target yields an empty one, not NULL.
routetarget_t *routetarget_dup(const routetarget_t *target) {
  routetarget_t *t = routetarget_create();
  if (!target) return t;
  for (int i = 0; i < pbuf_size(target->outs); i++)
    pbuf_append(t->outs, pbuf_getat(target->outs, i));
  vbuf_appendbuf(&t->username, &target->username);
  for (int i = 0; i < pbuf_size(target->options); i++) {
    auto o = static_cast<const dorv_option_t *>(pbuf_getat(target->options, i));
    if (o) routetarget_addoption0(t, dorv_option_dup(o));
  }
  return t;
}

// Replaces the individual connectors with those named in a comma-separated list. Names are used
// exactly as cut, without trimming: `a, b` looks up `a` and then ` b` with its blank. An empty
// name between two commas is looked up too, while a comma at the very end adds nothing, because
// the loop stops once the rest is empty.
void routelist_out_add(routetarget_t *target, const char *names, const char *filename) {
  if (!target) return;
  pbuf_clear(target->outs);
  std::string_view rest(names ? names : "");
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string name(rest.substr(0, comma));
    rle_addout(target, name.c_str(), filename);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
}

}  // extern "C"

namespace kyt::routelist {

// Frees an entry at any stage of its making: entry_create zeroes the memory, so parts the line
// never set are NULL. It serves both as the free callback of the `entries` pbuf and for lines
// dropped while parsing, and an entry must go only one of these ways.
void entry_free(void *p) {
  auto e = static_cast<routelistentry_t *>(p);
  if (!e) return;
  vbuf_freeptr(&e->in);
  // The compiled pattern is kept as `void *` in the struct, so it has to be cast back here;
  // pcre2_code_free accepts NULL, which is what entries with a plain connector name have.
  pcre2_code_free(static_cast<pcre2_code *>(e->in_re));
  pbuf_free(e->prefixes);
  vbuf_freeptr(&e->filter.kw);
  vbuf_freeptr(&e->filter.kwdestaddr);
  vbuf_freeptr(&e->filter.destnetwork);
  pbuf_free(e->filter.conditions);
  pluginusage_xfree(e->plugin);
  routetarget_free(e->target);
  ovk_free(e);
}

}  // namespace kyt::routelist

namespace {

using kyt::routelist::entry_free;

// Initialised statically, so it can be taken before routelist_init has run. It guards the map
// only; the content of each list is under that list's own lock.
mutex_t routelist_lock = {PTHREAD_MUTEX_INITIALIZER};
// File name as configured -> its list; guarded by routelist_lock. Lists live until shutdown, so
// a pointer to one stays good without the lock.
std::map<std::string, routelist_t *> *routelists = nullptr;
// The list named by CONF_ROUTING, or NULL when none is configured and after shutdown. It points
// into the map and owns nothing.
std::atomic<routelist_t *> globalroutelist{nullptr};
// Lists registered or cleared and not read since; never below the true number, so that
// routelist_loadall, which routing threads call for lists named on entries, returns at once when
// it is 0.
std::atomic<int> unread_lists{0};

void prefix_free(void *p) {
  auto x = static_cast<routeprefix_t *>(p);
  if (!x) return;
  ovk_free(x->prefix);
  pcre2_code_free(static_cast<pcre2_code *>(x->re));
  ovk_free(x);
}

// Free callback of one published reading. The index goes first because it was built from the
// entries freed after it.
void lines_free(void *p) {
  auto l = static_cast<routelistlines_t *>(p);
  if (!l) return;
  kyt::routelist::index_free(l->index);
  pbuf_free(l->entries);
  ovk_free(l);
}

// Gives each entry a target from the start, so that the option and connector parsers can use
// `e->target` without a check. `row` is kept for messages about the line.
routelistentry_t *entry_create(int row) {
  auto e = static_cast<routelistentry_t *>(ovk_calloc(1, sizeof(routelistentry_t)));
  vbuf_init0(&e->in);
  vbuf_init0(&e->filter.kw);
  vbuf_init0(&e->filter.kwdestaddr);
  vbuf_init0(&e->filter.destnetwork);
  e->target = routetarget_create();
  e->row = row;
  return e;
}

// The acquire load pairs with the release store in set_loaded: a thread that sees 1 also sees the
// lines published before it, without taking the list's lock.
bool is_loaded(const routelist_t *list) {
  return std::atomic_ref<const int>(list->loaded).load(std::memory_order_acquire) != 0;
}

void set_loaded(routelist_t *list, int v) {
  std::atomic_ref<int>(list->loaded).store(v, std::memory_order_release);
}

// PCRE2 returns a negative value for an unknown code and also when the text does not fit the
// buffer; both end as "unknown error".
std::string compile_error(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "unknown error";
  return reinterpret_cast<const char *>(buf);
}

// The expression compiled, or NULL with the error code and offset.
pcre2_code *compile(const std::string &text, uint32_t options, int *code, PCRE2_SIZE *offset) {
  // The length is passed explicitly, so the pattern need not end in a NUL byte. The NULL context
  // selects PCRE2's defaults.
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), options, code,
                       offset, nullptr);
}

// Where routelist_prefix_add files a prefix, with the text as configured.
void prefix_add(routelistentry_t *e, int option, std::string_view text) {
  // The pbuf is made on first use, so an entry without prefixes keeps NULL here. It owns its
  // prefixes through prefix_free.
  if (!e->prefixes) e->prefixes = pbuf_create(2, 0, prefix_free);
  auto p = static_cast<routeprefix_t *>(ovk_calloc(1, sizeof(routeprefix_t)));
  p->option = option;
  // A leading slash marks a regular expression. The slash is dropped and a caret put in front
  // unless there is one already: `/49[12]` is compiled and stored as `^49[12]`, and `/^49` as
  // `^49`.
  if (text.starts_with('/')) {
    const std::string_view rest = text.substr(1);
    std::string expr;
    if (!rest.starts_with('^')) expr += '^';
    expr += rest;
    int code = 0;
    PCRE2_SIZE at = 0;
    if (pcre2_code *re = compile(expr, 0, &code, &at)) {
      p->re = re;
      p->prefix = xstrdup(expr.c_str());
      pbuf_append(e->prefixes, p);
      return;
    }
    // The offset counts within `expr`, so it includes a caret added above and not the slash of the
    // configured text.
    xlog(XLOG_INFO, "%s: Parse error of routing regexp %s at %ld: %s\n", "routelist_prefix_add",
         expr.c_str(), static_cast<long>(at), compile_error(code).c_str());
    // An expression that does not compile is still kept, with its slash and with `re` NULL, so the
    // line stays in the list.
    p->prefix = xstrndup(text.data(), static_cast<int>(text.size()));
    pbuf_append(e->prefixes, p);
    return;
  }
  p->prefix = xstrndup(text.data(), static_cast<int>(text.size()));
  // Any of these four characters turns on wildcard matching: `49*` sets the flag, `4917` does not.
  p->usewildcardmatch = text.find_first_of("*?[]") != std::string_view::npos;
  pbuf_append(e->prefixes, p);
}

struct PrefixFile {
  routelistentry_t *entry;
  regexp_matcher_t matcher;
};

int prefix_line(void *obj, const vbuf_t *line) {
  auto f = static_cast<PrefixFile *>(obj);
  // A nonzero result stops the reader. This differs from route_line, where a line that does not
  // match is logged and skipped.
  if (matcher_match(&f->matcher, vbuf_notnull(line)) < 0) return 1;
  const std::string_view text = matcher_result(&f->matcher, 2);
  if (text.empty()) return 0;  // a blank line
  const std::string_view kind = matcher_result(&f->matcher, 1);
  prefix_add(f->entry, kind == "<" ? ROUTEPREFIX_SOURCEADDR : ROUTEPREFIX_DESTADDR, text);
  return 0;
}

// Reads a prefix file into the line; a line that does not parse ends the file (the reader says
// so), keeping the prefixes read before it.
void prefix_file(routelistentry_t *e, const char *filename) {
  // The prefix file gets a matcher of its own. route_line still needs groups 8 and 9 of its line
  // after this call, and matching prefix lines with the same matcher would overwrite them.
  PrefixFile f{e, {}};
  matcher_init(&f.matcher, REGEXP_MATCHER_ROUTE_PREFIX);
  config_read(filename, &f, prefix_line);
  matcher_destroy(&f.matcher);
}

// The keyword after the ":" with its escapes decoded; false for a backslash with nothing after
// it, or cut short before its second hexadecimal digit.
bool decode_keyword(std::string_view in, vbuf_t *out, const char *whole) {
  // isxdigit is undefined for negative values other than EOF, so a byte above 127 must become
  // unsigned first.
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < in.size(); i++) {
    const char c = in[i];
    if (c != '\\') {
      vbuf_appendbyte(out, static_cast<unsigned char>(c));
      continue;
    }
    const size_t left = in.size() - i - 1;
    // At this point the backslash is either the last character or has a single hexadecimal digit
    // after it, as in `AB\4`. Rejecting both here also guarantees that `in[i + 2]` below exists
    // whenever it is read.
    if (left == 0 || (left == 1 && hex(in[i + 1]))) {
      xlog(XLOG_ERROR, "%s: Syntax error, stray \\ in: %s\n", "routelist_parsekeyword", whole);
      return false;
    }
    if (in[i + 1] == '\\') {
      vbuf_appendbyte(out, '\\');
      i++;
    } else if (hex(in[i + 1]) && hex(in[i + 2])) {
      // `\41` becomes the byte 0x41, `A`. Escapes are also the way to put a separator into a
      // keyword, since parse_options cuts tokens at commas and white space: `\2C` gives a comma
      // and `\20` a space.
      const char digits[3] = {in[i + 1], in[i + 2], '\0'};
      vbuf_appendbyte(out, static_cast<int>(std::strtol(digits, nullptr, 16)));
      i += 2;
    } else {
      // A backslash that starts no escape stands for itself, so `\xy` stays as it is.
      vbuf_appendbyte(out, static_cast<unsigned char>(c));
    }
  }
  return true;
}

// Splits at the first colon, so later ones belong to the keyword: `123:A:B` gives destination
// `123` and keyword `A:B`. `:A` leaves the destination empty; a value without a colon drops the
// line.
bool parse_keyword(routelistentry_t *e, std::string_view value) {
  const std::string whole(value);
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos) {
    xlog(XLOG_ERROR, "%s: Syntax error %s\n", "routelist_parsekeyword", whole.c_str());
    return false;
  }
  vbuf_init(&e->filter.kwdestaddr);
  vbuf_init(&e->filter.kw);
  kyt::append(&e->filter.kwdestaddr, value.substr(0, colon));
  if (!decode_keyword(value.substr(colon + 1), &e->filter.kw, whole.c_str())) return false;
  xlog(XLOG_DEBUG, "%s: added dest=`%s', kw=`%s'\n", "routelist_parsekeyword",
       vbuf_notnull(&e->filter.kwdestaddr), vbuf_notnull(&e->filter.kw));
  return true;
}

// Longest option name taken for one; longer ones are no option of ours.
constexpr size_t kMaxOptionName = 255;

// Applies one option token; false drops the line.
bool parse_option(routelistentry_t *e, std::string_view token, const char *file, int row) {
  routetarget_t *t = e->target;
  const std::string tok(token);
  // The one option without a value, so it has to be tested before the search for `=`. `LB=1` does
  // not match here and ends as an unknown option.
  if (token == "LB") {
    t->lb = 1;
    t->indexlastout = -1;
    return true;
  }
  // The first `=` ends the name, so a value may contain more of them: `PLUGINARG=a=b` has the
  // value `a=b`.
  const size_t eq = token.find('=');
  if (eq == std::string_view::npos) {
    xlog(XLOG_ERROR, "%s: Syntax error in options, '=' missing, file=%s, row %d\n",
         "routelist_parseoption", file, row);
    return false;
  }
  const std::string_view name = token.substr(0, eq);
  const std::string value(token.substr(eq + 1));
  if (name.size() > kMaxOptionName) {
    xlog(XLOG_ERROR, "%s: Unknown option %s, file=%s, row=%d\n", "routelist_parseoption",
         tok.c_str(), file, row);
    return false;
  }
  if (name == "KEYWORD" || name == "WEAKKEYWORD") {
    if (!parse_keyword(e, value)) return false;
    // Both keywords are parsed alike; the weak form differs only by this flag on the filter.
    if (name == "WEAKKEYWORD") e->filter.flags |= ROUTEFILTER_FLAG_WEAK;
    return true;
  }
  if (name == "DESTNETWORK") {
    vbuf_init(&e->filter.destnetwork);
    kyt::append(&e->filter.destnetwork, value);
    xlog(XLOG_DEBUG, "%s: Require destination network %s\n", "routelist_parseoption",
         value.c_str());
    return true;
  }
  if (name == "USERNAME") {
    vbuf_init(&t->username);
    kyt::append(&t->username, value);
    return true;
  }
  if (name == "KEYWORDSESSION") {
    // atoi yields 0 for text that does not start with a number, so such a value is reported below
    // like a plain 0. The line is kept either way.
    e->filter.kwsessionlifetime = std::atoi(value.c_str());
    xlog(XLOG_DEBUG, "%s: Keyword session %d\n", "routelist_parseoption",
         e->filter.kwsessionlifetime);
    if (e->filter.kwsessionlifetime == 0) {
      xlog(XLOG_INFO, "%s: Keyword session lifetime is 0, will be ignored, file=%s, row %d.\n",
           "routelist_parseoption", file, row);
    }
    return true;
  }
  if (name == "URL") {
    url_t *u = url_create(value.c_str());
    if (!u) {
      // A URL may carry a user name and password, so the message shows its redacted form.
      kyt::StackVbuf<256> shown;
      url_append_redacted(shown.get(), value.c_str());
      xlog(XLOG_INFO, "%s: Address %s invalid url, file %s, row %d.\n", "routelist_parseoption",
           shown.c_str(), file, row);
      return false;
    }
    // The former URL is released only after the new one has parsed. With several URL options on a
    // line the last one counts, and `url` and `urltext` always change together.
    url_free(t->url);
    ovk_free(t->urltext);
    t->url = u;
    t->urltext = xstrdup(value.c_str());
    return true;
  }
  if (name == "PLUGINARG") {
    ovk_free(t->pluginarg);
    t->pluginarg = xstrdup(value.c_str());
    return true;
  }
  // The rest of the name selects a DORV option by its keyword, and the value is attached to the
  // target as text. Each SET adds to the list, so naming the same option twice keeps both. An
  // unknown keyword or the ID drops the line.
  if (name.starts_with("SET:")) {
    const std::string key(name.substr(4));
    const dorv_kwh_t *kwh = dorv_getkwh(key.c_str());
    if (!kwh) {
      xlog(XLOG_ERROR, "%s: Can't set unknown option %s, file=%s, row=%d\n",
           "routelist_parseoption", key.c_str(), file, row);
      return false;
    }
    if (kwh->key == DORV_KEY_ID) {
      xlog(XLOG_ERROR, "%s: Not allowed to set option %s, file=%s, row=%d\n",
           "routelist_parseoption", key.c_str(), file, row);
      return false;
    }
    xlog(XLOG_DEBUG2, "%s: Will set option %s (%d) to `%s'\n", "routelist_parseoption", key.c_str(),
         kwh->key, value.c_str());
    routetarget_addoption0(
        t, dorv_option_create_string(kwh->key, value.data(), static_cast<int>(value.size())));
    return true;
  }
  xlog(XLOG_ERROR, "%s: Unknown option %s, file=%s, row=%d\n", "routelist_parseoption", tok.c_str(),
       file, row);
  return false;
}

// Every option token of the text: separated by commas and/or white space, which no token holds.
bool parse_options(routelistentry_t *e, std::string_view text, const char *file, int row) {
  // For `LB, USERNAME=x` the loop finds `LB`, skips the comma and the blank, then finds
  // `USERNAME=x`. The first token refused ends the loop, and the caller then drops the whole line.
  constexpr std::string_view kSeparators = ", \t\r\n\v\f";
  for (;;) {
    const size_t begin = text.find_first_not_of(kSeparators);
    if (begin == std::string_view::npos) return true;
    text.remove_prefix(begin);
    // find_first_of returns npos for the last token; std::min turns that into the end of the text.
    const size_t end = std::min(text.find_first_of(kSeparators), text.size());
    if (!parse_option(e, text.substr(0, end), file, row)) return false;
    text.remove_prefix(end);
  }
}

// The incoming-connector field: a pattern when it holds `*`, `.`, `?` or `[`, else a configured
// connector's name. False drops the line.
bool set_in(routelistentry_t *e, const std::string &field, const char *file) {
  // The field is stored before it is judged; when this function returns false, the caller frees
  // the entry with it.
  kyt::append(&e->in, field);
  // A dot is enough to make a pattern: `smsc.1` is compiled and not looked up, so no warning
  // appears if no such connector exists.
  if (field.find_first_of("*.?[") != std::string::npos) {
    xlog(XLOG_DEBUG2, "%s: Compiling regexp `%s'\n", "routelist_loadit", field.c_str());
    int code = 0;
    PCRE2_SIZE at = 0;
    // PCRE2_ANCHORED ties a match to the start of the name but not to its end: the pattern `smsc.`
    // also fits `smsc10`.
    e->in_re = compile(field, PCRE2_ANCHORED, &code, &at);
    if (!e->in_re) {
      xlog(XLOG_INFO, "%s: Parse error of routing regexp %s in routing file `%s' at %ld: %s\n",
           "routelist_loadit", field.c_str(), file, static_cast<long>(at),
           compile_error(code).c_str());
      return false;
    }
    return true;
  }
  if (!connector_getbyname(field.c_str())) {
    xlog(XLOG_WARNING, "%s: Routing file `%s' has incoming connector `%s', which is not defined\n",
         "routelist_loadit", file, field.c_str());
    return false;
  }
  return true;
}

// One reading of a file in progress.
struct Reading {
  const char *filename;
  regexp_matcher_t matcher;
  pbuf_t *entries;
};

// A plug-in line; nonzero stops the file (an unknown plug-in).
int plugin_line(Reading *r, routelistentry_t *e, const char *name) {
  // Takes over `e`: it is appended to the reading or freed here. An unknown plug-in stops the
  // file, while a bad option drops only this line.
  http_pluginconfig_t *config = plugin_find(name);
  if (!config) {
    xlog(XLOG_ERROR, "%s: cannot find plugin `%s'\n", "routelist_loadit", name);
    entry_free(e);
    return 1;
  }
  e->plugin = static_cast<pluginusage_t *>(ovk_calloc(1, sizeof(pluginusage_t)));
  e->plugin->pluginconfig = config;
  xlog(XLOG_DEBUG, "%s: will call plugin `%s'\n", "routelist_loadit", name);
  if (!parse_options(e, matcher_result(&r->matcher, 4), r->filename, e->row)) {
    entry_free(e);
    return 0;
  }
  pbuf_append(r->entries, e);
  return 0;
}

int route_line(void *obj, const vbuf_t *line, int row) {
  auto r = static_cast<Reading *>(obj);
  const char *text = vbuf_notnull(line);
  if (matcher_match(&r->matcher, text) < 0) {
    xlog(XLOG_ERROR, "%s: Invalid format in file `%s' row %d: %s\n", "routelist_loadit",
         r->filename, row, text);
    return 0;
  }
  // Group 2 holds the `!` of a plug-in line, with its name in group 3 and options in group 4.
  // Other lines use group 6 for the kind, 7 for the field, 8 for the connectors and 9 for the
  // options.
  if (*matcher_result(&r->matcher, 2) == '!') {
    return plugin_line(r, entry_create(row), matcher_result(&r->matcher, 3));
  }
  // Copied into a string, as the parsers below need it NUL-terminated and as a std::string.
  const std::string field = matcher_result(&r->matcher, 7);
  if (field.empty()) return 0;  // a blank match
  routelistentry_t *e = entry_create(row);
  switch (*matcher_result(&r->matcher, 6)) {
    case '%':
    case '>':
      prefix_add(e, ROUTEPREFIX_DESTADDR, field);
      break;
    case '<':
      prefix_add(e, ROUTEPREFIX_SOURCEADDR, field);
      break;
    case '?':
      e->filter.conditions = conditions_parse(field.c_str());
      if (!e->filter.conditions) {
        xlog(XLOG_ERROR, "%s: can't parse condition line: %s\n", "routelist_loadit", field.c_str());
      }
      break;
    case '@':
      prefix_file(e, field.c_str());
      break;
    // Without a kind character the field names the incoming connector.
    default:
      if (!set_in(e, field, r->filename)) {
        entry_free(e);
        return 0;
      }
  }
  routelist_out_add(e->target, matcher_result(&r->matcher, 8), r->filename);
  if (!parse_options(e, matcher_result(&r->matcher, 9), r->filename, row)) {
    entry_free(e);
    return 0;
  }
  pbuf_append(r->entries, e);
  return 0;
}

// Reads the file into a new reading and publishes it; 1 without a stopping error.
// REQUIRES: list->lock held.
int read_list(routelist_t *list) {
  // The new entries are collected apart from the published ones, so the list's current lines stay
  // in place until refcounter_set swaps in the whole reading.
  Reading r{list->filename, {}, pbuf_create(16, 0, entry_free)};
  matcher_init(&r.matcher, REGEXP_MATCHER_ROUTE_LIST);
  const int rc = config_read_with_row(list->filename, &r, route_line);
  matcher_destroy(&r.matcher);
  auto lines = static_cast<routelistlines_t *>(ovk_calloc(1, sizeof(routelistlines_t)));
  lines->entries = r.entries;
  // Built last, when no more entries will be added.
  lines->index = kyt::routelist::index_build(r.entries);
  refcounter_set(list->lines, lines, lines_free);
  xlog(XLOG_DEBUG, "%s: routing file `%s' has %d lines\n", "routelist_loadit", list->filename,
       pbuf_size(r.entries));
  return rc == 0;
}

// Marks the list unread; a reading in progress finishes first. Takes list->lock.
void clear(routelist_t *list) {
  kyt::MutexLock guard(list->lock);
  // An unread list is already counted; counting it again would leave `unread_lists` above 0 for
  // good, since one reading subtracts only 1.
  if (!is_loaded(list)) return;
  // Counted before the mark is removed. In the other order a thread could find the list unread but
  // the count at 0, and routelist_loadall would return without reading it.
  unread_lists.fetch_add(1);
  set_loaded(list, 0);
}

// REQUIRES: routelist_lock held.
routelist_t *registered(const char *filename) {
  if (!routelists) routelists = new std::map<std::string, routelist_t *>;
  // The map's operator[] adds a NULL slot for a new name, which is filled through the reference.
  // The same name therefore always yields the same list.
  routelist_t *&slot = (*routelists)[filename];
  if (!slot) {
    slot = static_cast<routelist_t *>(ovk_calloc(1, sizeof(routelist_t)));
    slot->filename = xstrdup(filename);
    slot->lock = mutex_create();
    // Holds no lines until the first reading is published.
    slot->lines = refcounter_create(nullptr, nullptr);
    unread_lists.fetch_add(1);
  }
  return slot;
}

// The registered lists, in name order. Takes routelist_lock.
std::vector<routelist_t *> all_lists() {
  // Copies the pointers so that callers can take list locks and read files without holding
  // routelist_lock.
  kyt::MutexLock guard(&routelist_lock);
  std::vector<routelist_t *> out;
  if (routelists) {
    for (auto &[name, list] : *routelists) out.push_back(list);
  }
  return out;
}

}  // namespace

namespace kyt::routelist {

routelist_t *global() { return globalroutelist.load(std::memory_order_acquire); }

}  // namespace kyt::routelist

extern "C" {

int routelist_init(int init_kwsessions) {
  {
    kyt::MutexLock guard(&routelist_lock);
    if (!routelists) routelists = new std::map<std::string, routelist_t *>;
  }
  return init_kwsessions ? kwsessions_init() : 0;
}

// Frees the lists themselves, so pointers handed out earlier end here; no thread may still be
// routing or loading.
void routelist_shutdown(void) {
  kyt::MutexLock guard(&routelist_lock);
  globalroutelist.store(nullptr);
  if (routelists) {
    for (auto &[name, list] : *routelists) {
      refcounter_free(list->lines);
      mutex_destroy(list->lock);
      ovk_free(list->filename);
      ovk_free(list);
    }
  }
  delete routelists;
  routelists = nullptr;
  unread_lists.store(0);
}

// Only registers the name and marks `old` unread; reading is left to routelist_loadit. `old` is
// cleared even without a new name, and when both are the same file the caller gets `old` back, to
// be read again.
routelist_t *routelist_load(routelist_t *old, const char *filename) {
  if (old) clear(old);
  if (!filename) return nullptr;
  kyt::MutexLock guard(&routelist_lock);
  return registered(filename);
}

// Returns 0 when a list read by this call stopped early; the remaining lists are read all the
// same.
int routelist_loadall(void) {
  if (unread_lists.load() == 0) return 1;
  int ok = 1;
  for (routelist_t *list : all_lists()) {
    if (!is_loaded(list) && !routelist_loadit(list)) ok = 0;
  }
  return ok;
}

// A file that stopped early gives 0 only to the thread that read it. The list then counts as read,
// so later calls return 1 until it is cleared.
int routelist_loadit(routelist_t *list) {
  if (!list || is_loaded(list)) return 1;
  kyt::MutexLock guard(list->lock);
  // Another thread may have read it while this one waited.
  if (is_loaded(list)) return 1;
  // Marked once the reading is published, so that a thread that finds the list read sees its
  // lines; a file that stops on a bad line stays read with the lines before it.
  const int ok = read_list(list);
  // Marked before the count drops, so that the count never falls below the number of unread lists.
  set_loaded(list, 1);
  unread_lists.fetch_sub(1);
  return ok;
}

void routelist_refresh(struct dynconf3_s *conf) {
  // Clears every list and not just the global one, so that lists named on entries are read again
  // as well.
  for (routelist_t *list : all_lists()) clear(list);
  vbuf_t *name = nullptr;
  dynconf3_get_string_value(conf, CONF_ROUTING, &name);
  routelist_t *list =
      routelist_load(globalroutelist.load(), vbuf_length(name) ? vbuf_notnull(name) : nullptr);
  // The name can go now: the registry keeps its own copies, in the map key and in `filename`.
  vbuf_destroy(name);
  // The pointer is set before the files are read, so a thread may briefly get a list that is not
  // marked read.
  globalroutelist.store(list, std::memory_order_release);
  routelist_loadall();
}

const char *routelist_filename(const routelist_t *list) { return list ? list->filename : nullptr; }

}  // extern "C"
