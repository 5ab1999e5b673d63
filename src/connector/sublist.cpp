/*
 * Parses sed-like substitution commands, compiles them with PCRE2 and runs them in order over a
 * text. Each command text is matched against one fixed grammar, whose groups supply the pattern,
 * the replacement and the flags; the result joins a list that owns it. Running a list passes the
 * text through two buffers, each command reading what the one before it wrote. Compiled commands
 * are only read while they run, and the match data that a run does write to belongs to the calling
 * thread. A command that cannot be applied hands its input on unchanged, so the chain goes on.
 */
#include "connector/sublist.h"

// Must come before pcre2.h, which uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>
#include <string_view>
#include <utility>

#include <kyt/memory.h>
#include "foundation/log.h"
#include "foundation/matcher.h"
#include "foundation/vbuf.h"

namespace {

// The command grammar: "s", a delimiter, the pattern, the delimiter, the replacement and,
// optionally, the delimiter and flags; the branch reset numbers pattern, replacement and flags
// 1, 2 and 3 in every form.
constexpr const char *kGrammar =
    "(?|(?:s/([^/]*)/([^/]*)/(.*))|(?:s,([^,]*),([^,]*),(.*))|(?:s:([^:]*):([^:]*):(.*))"
    "|(?:s/([^/]*)/([^/]*))|(?:s,([^,]*),([^,]*))|(?:s:([^:]*):([^:]*)))";

// Room the output starts with beyond the input's length.
constexpr PCRE2_SIZE kSpare = 16;

// Compiled once, on the first call, and kept for the life of the process. A failure is kept too:
// subst_create then returns NULL for every command.
pcre2_code *grammar() {
  static pcre2_code *const code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kGrammar), PCRE2_ZERO_TERMINATED, 0,
                                  &error, &offset, nullptr);
    if (!c) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      xlog(XLOG_WARNING, "%s: pcre2_compile returned error %d at pos %ld: %s\n", "subst_create",
           error, static_cast<long>(offset), reinterpret_cast<char *>(message));
    }
    return c;
  }();
  return code;
}

pcre2_code *code_of(const subst_t *s) { return static_cast<pcre2_code *>(s->code); }

// The calling thread's match data, kept between calls (a substitution runs per message) and
// grown when a pattern has more groups than it holds.
class ThreadMatchData {
 public:
  ~ThreadMatchData() { pcre2_match_data_free(md_); }
  pcre2_match_data *for_code(const pcre2_code *code) {
    uint32_t groups = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    // Pair 0 holds the whole match, so a pattern with 12 groups needs 13 pairs. One with 2 groups
    // gets the minimum of 10, which later patterns with up to 9 groups reuse without a new
    // allocation.
    if (!md_ || pairs_ < groups + 1) {
      pcre2_match_data_free(md_);
      pairs_ = groups + 1 > kMinPairs ? groups + 1 : kMinPairs;
      md_ = pcre2_match_data_create(pairs_, nullptr);
    }
    return md_;
  }

 private:
  static constexpr uint32_t kMinPairs = 10;
  pcre2_match_data *md_ = nullptr;
  uint32_t pairs_ = 0;
};

// Per thread because PCRE2 writes match results here, while the compiled pattern may be shared by
// several threads.
thread_local ThreadMatchData thread_match_data;

void free_subst_item(void *s) { subst_free(static_cast<subst_t *>(s)); }

}  // namespace

extern "C" {

subst_t *subst_create(const char *cmd, int len) {
  if (!cmd) return nullptr;
  const size_t n = len < 0 ? std::strlen(cmd) : static_cast<size_t>(len);
  pcre2_code *g = grammar();
  if (!g) return nullptr;
  pcre2_match_data *md = pcre2_match_data_create_from_pattern(g, nullptr);
  const int rc = pcre2_match(g, reinterpret_cast<PCRE2_SPTR>(cmd), n, 0, PCRE2_ANCHORED, md,
                             static_cast<pcre2_match_context *>(matcher_match_context()));
  xlog(XLOG_DEBUG2, "%s: pcre2_match returned %d for `%.*s'\n", __func__, rc, static_cast<int>(n),
       cmd);
  // PCRE2 returns the highest matched group plus one, so pattern and replacement give 3, and a
  // flags part, even an empty one, gives 4. Anything lower is no match or an error.
  if (rc < 3) {
    pcre2_match_data_free(md);
    return nullptr;
  }
  const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
  // The views point into cmd, not into the match data, so they stay usable after the match data is
  // freed below. For s/a+/b/gi they are a+ at bytes 2 to 4, b at 5 to 6 and gi at 7 to 9, the ends
  // excluded.
  auto group = [&](int i) -> std::string_view {
    if (i >= rc || ov[2 * i] == PCRE2_UNSET) return {};
    return {cmd + ov[2 * i], ov[2 * i + 1] - ov[2 * i]};
  };
  const std::string_view pattern = group(1), replacement = group(2), flags = group(3);
  auto s = static_cast<subst_t *>(ovk_calloc(1, sizeof(subst_t)));
  vbuf_init0(&s->cmd);
  vbuf_init0(&s->replacement);
  vbuf_append2(&s->cmd, cmd, static_cast<int>(n));
  kyt::append(&s->replacement, replacement);
  // The flags take effect at different times: i is compiled into the pattern, while g is stored
  // and read again by subst_exec at each run.
  uint32_t compile_options = 0;
  for (const char f : flags) {
    if (f == 'g') s->options |= SUBST_GLOBAL;
    if (f == 'i') compile_options |= PCRE2_CASELESS;
  }
  pcre2_match_data_free(md);
  int error = 0;
  PCRE2_SIZE offset = 0;
  s->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          compile_options, &error, &offset, nullptr);
  if (!s->code) {
    // Kept: the list keeps its length and order, and the command leaves texts as they are.
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    xlog(XLOG_WARNING,
         "%s: `%s' leaves texts unchanged: pcre2_compile returned error %d at pos %ld: %s\n",
         __func__, vbuf_notnull(&s->cmd), error, static_cast<long>(offset),
         reinterpret_cast<char *>(message));
  }
  return s;
}

void subst_free(subst_t *s) {
  if (!s) return;
  // The code pointer may be NULL here, for a pattern that did not compile; pcre2_code_free ignores
  // NULL.
  pcre2_code_free(code_of(s));
  vbuf_freeptr(&s->cmd);
  vbuf_freeptr(&s->replacement);
  ovk_free(s);
}

int subst_exec(const subst_t *s, const vbuf_t *in, vbuf_t *out) {
  if (!s || !out) return -1;
  // A missing input becomes an empty text with a non-null pointer, so PCRE2 and the log call below
  // get a valid address.
  const std::string_view input = in && in->ptr ? kyt::view(in) : std::string_view("", 0);
  vbuf_init(out);
  // Without a compiled pattern the copy counts as success, so callers cannot tell it from a text
  // that had no match.
  if (!code_of(s)) {
    kyt::append(out, input);
    return 0;
  }
  pcre2_match_data *md = thread_match_data.for_code(code_of(s));
  const auto context = static_cast<pcre2_match_context *>(matcher_match_context());
  // The overflow option makes PCRE2 go on counting when the buffer is full, so that outlen reports
  // the size needed; without it the retry could not know how far to grow.
  const uint32_t options =
      (s->options & SUBST_GLOBAL ? PCRE2_SUBSTITUTE_GLOBAL : 0) | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  // An input of 10 bytes starts with room for 26, plus one for the terminating zero. If the result
  // is 40 bytes long, PCRE2 reports 41 with the zero, and the next attempt offers 42.
  PCRE2_SIZE room = input.size() + kSpare;
  int rc = PCRE2_ERROR_NOMEMORY;
  // Too little room reports the room needed: the second attempt fits.
  for (int attempt = 0; attempt < 3 && rc == PCRE2_ERROR_NOMEMORY; attempt++) {
    char *dest = vbuf_ensuredptr(out, static_cast<int>(room));
    PCRE2_SIZE outlen = room + 1;  // the terminating zero has its byte
    rc = pcre2_substitute(code_of(s), reinterpret_cast<PCRE2_SPTR>(input.data()), input.size(), 0,
                          options, md, context,
                          reinterpret_cast<PCRE2_SPTR>(vbuf_notnull(&s->replacement)),
                          s->replacement.len, reinterpret_cast<PCRE2_UCHAR *>(dest), &outlen);
    xlog(XLOG_DEBUG, "%s: pcre2_substitute returned %d on `%.*s' for command `%s'\n", __func__, rc,
         static_cast<int>(input.size()), input.data(), vbuf_notnull(&s->cmd));
    if (rc >= 0) {
      // On success outlen no longer counts the terminating zero, so it is the text's length as it
      // stands.
      out->len = static_cast<uint32_t>(outlen);
      out->ptr[outlen] = '\0';
      return 0;
    }
    if (rc == PCRE2_ERROR_NOMEMORY && outlen != PCRE2_UNSET && outlen > room) room = outlen;
  }
  // A limit reached, a group the pattern lacks: the text stays as it was.
  vbuf_init(out);
  kyt::append(out, input);
  return 0;
}

int sublist_append(sublist_t **list, const char *cmd, int len) {
  if (!list) return -1;
  // Built before the list is touched, so a text that fits no command leaves a NULL list NULL.
  subst_t *s = subst_create(cmd, len);
  if (!s) return -1;
  if (!*list) {
    *list = static_cast<sublist_t *>(ovk_calloc(1, sizeof(sublist_t)));
    (*list)->commands = pbuf_create(4, 4, free_subst_item);
  }
  pbuf_append((*list)->commands, s);
  return 0;
}

int sublist_exec(const sublist_t *list, const char *subject, int len, vbuf_t *out) {
  const int n = sublist_size(list);
  if (n == 0 || !out) return 0;
  const size_t subject_len = !subject  ? 0
                             : len < 0 ? std::strlen(subject)
                                       : static_cast<size_t>(len);
  // Two work buffers take turns: each command reads the other's result.
  kyt::StackVbuf<256> a, b;
  // The subject is copied before out is written, which is what lets it lie inside out.
  vbuf_append2(a.get(), subject, static_cast<int>(subject_len));
  vbuf_t *input = a.get(), *output = b.get();
  for (int i = 0; i < n; i++) {
    auto s = static_cast<const subst_t *>(pbuf_getat(list->commands, i));
    const int rc = subst_exec(s, input, output);
    xlog(XLOG_DEBUG, "%s: subst_exec returned %d input `%.*s' output `%.*s' with len %d\n",
         __func__, rc, static_cast<int>(input->len), vbuf_notnull(input),
         static_cast<int>(output->len), vbuf_notnull(output), static_cast<int>(output->len));
    // After the swap, input names the newest result, also when the loop ends. With three commands
    // the text goes from a to b, back to a and to b again, and b is copied to out.
    std::swap(input, output);
  }
  vbuf_init(out);
  vbuf_appendbuf(out, input);
  return n;
}

int sublist_size(const sublist_t *list) { return list ? pbuf_size(list->commands) : 0; }

void sublist_free(sublist_t *list) {
  if (!list) return;
  // Frees the commands as well, through the free_subst_item callback given when the buffer was
  // created.
  pbuf_free(list->commands);
  ovk_free(list);
}

}  // extern "C"
