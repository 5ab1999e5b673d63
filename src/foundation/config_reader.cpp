/*
 * Reads a text file line by line, trims each line and hands it to a callback until the file ends
 * or the callback refuses a line. A refusal is reported on standard error and in the log, and a
 * short form is kept for later query. The reason for a refusal travels through thread-local
 * strings: the callback sets it with config_reader_reason, and the report consumes it. Readers on
 * different threads therefore do not mix their messages.
 */
#include "foundation/config_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <kyt/memory.h>
#include "foundation/dirs.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"

namespace {

constexpr size_t kMaxPath = 4095;
constexpr size_t kMaxKeyShown = 64;

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};

struct VbufFreer {
  void operator()(vbuf_t *b) const { vbuf_destroy(b); }
};

// The calling thread's reason for the line being read, and its last reported failure.
thread_local std::string line_reason;
thread_local std::string last_failure;

void report_failure(const config_reader_t *r, int row, const std::string &path,
                    const vbuf_t *line) {
  kyt::Vbuf shown;
  // A masker takes precedence over CONFIG_READER_LINES_SAFE; without either, only the key is
  // shown.
  if (r->mask_line) {
    r->mask_line(line, shown.get());
  } else if (r->flags & CONFIG_READER_LINES_SAFE) {
    vbuf_appendbuf(shown.get(), line);
  } else {
    config_reader_append_key(line, shown.get());
  }
  const std::string reason = line_reason.empty() ? "" : ": " + line_reason;
  line_reason.clear();
  fprintf(stderr, "%s: Parse failed on row %d in file %s: `%s'%s\n", "config_reader_read", row,
          path.c_str(), vbuf_notnull(shown.get()), reason.c_str());
  const std::string_view text = kyt::view(line);
  // Here "<" ends the key too, unlike in config_reader_append_key: "abc<5" is kept as "abc" but
  // shown there as "abc<5".
  const size_t key_end = std::min(text.find_first_of(" \t=:,;<"), text.size());
  last_failure = path + " line " + std::to_string(row) + ", key `" +
                 std::string(text.substr(0, std::min(key_end, kMaxKeyShown))) + "'" + reason;
  xlog(XLOG_WARNING, "%s: Parse failed on row %d in file %s: `%s'\n", "config_reader_read", row,
       path.c_str(), vbuf_notnull(shown.get()));
}

}  // namespace

extern "C" {

// Overwrites every field, so mask_line has to be set after this call.
void config_reader_init(config_reader_t *r, config_linereader_t cb, int flags) {
  if (!r) return;
  *r = config_reader_t{flags, cb, nullptr, nullptr};
}

void config_reader_init_with_row(config_reader_t *r, config_linereader_with_row_t cb, int flags) {
  if (!r) return;
  *r = config_reader_t{flags, nullptr, cb, nullptr};
}

int config_reader_read(const config_reader_t *r, const char *filename, void *obj) {
  if (!r || !filename) return 0;
  const std::string path = kyt::installation_path(filename);
  // A path longer than kMaxPath is not tried and is handled like a file that failed to open: 0
  // with CONFIG_READER_MISSING_OK, otherwise -1.
  std::unique_ptr<FILE, FileCloser> file(path.size() <= kMaxPath ? fopen(path.c_str(), "re")
                                                                 : nullptr);
  if (!file) {
    if (r->flags & CONFIG_READER_MISSING_OK) return 0;
    xlog(XLOG_DEBUG, "%s: Could not load config file '%s'\n", __func__, path.c_str());
    return -1;
  }
  xlog(XLOG_DEBUG, "%s: Reading `%s'\n", __func__, path.c_str());
  std::unique_ptr<vbuf_t, VbufFreer> line(vbuf_create(0, 0));
  int row = 0;
  while (vbuf_gets(line.get(), file.get()) >= 0) {
    row++;
    // The buffer may hold NUL bytes; like every C reader of the line, stop at the first.
    size_t n = strlen(vbuf_notnull(line.get()));
    // The comment is cut before the trimming, so blanks in front of "#" go as well: "a = 1  # x"
    // becomes "a = 1". A "#" inside quotes also starts a comment.
    if (!(r->flags & CONFIG_READER_KEEP_COMMENTS)) {
      const char *hash = static_cast<const char *>(memchr(line->ptr, '#', n));
      if (hash) n = static_cast<size_t>(hash - line->ptr);
    }
    while (n > 0 && isspace(static_cast<unsigned char>(line->ptr[n - 1]))) n--;
    if (n == 0) continue;
    // Length and terminator are set together, so callbacks see the same text by either. The buffer
    // is destroyed when the read ends; a callback must copy what it keeps.
    line->len = static_cast<uint32_t>(n);
    line->ptr[n] = '\0';
    // Drops a reason left by an earlier line that was accepted after all, which would otherwise be
    // attached to a later failure.
    line_reason.clear();
    const int rc = r->linereader_with_row ? r->linereader_with_row(obj, line.get(), row)
                   : r->linereader        ? r->linereader(obj, line.get())
                                          : 0;
    // The callback's value is passed through unchanged, so a callback that returns -1 looks like a
    // missing file to the caller.
    if (rc != 0) {
      report_failure(r, row, path, line.get());
      return rc;
    }
  }
  return 0;
}

void config_reader_append_key(const vbuf_t *line, vbuf_t *out) {
  if (!out) return;
  const std::string_view text = kyt::view(line);
  const size_t end = std::min(text.find_first_of(" \t=:,;"), text.size());
  kyt::append(out, text.substr(0, std::min(end, kMaxKeyShown)));
  // "password=abc" becomes "password...". A field of 70 characters without a separator is cut to
  // 64 and also gets the dots.
  if (end < text.size() || end > kMaxKeyShown) vbuf_append(out, "...");
}

// Has to be called from inside the line callback, on the reading thread. Text beyond 255 bytes is
// cut off.
void config_reader_reason(const char *format, ...) {
  char text[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  line_reason = text;
}

// Successful reads leave this text in place; the thread's next refused line or a clear changes it
// and may invalidate the pointer.
const char *config_reader_last_failure(void) { return last_failure.c_str(); }

void config_reader_clear_failure(void) { last_failure.clear(); }

int config_read(const char *filename, void *obj, config_linereader_t cb) {
  config_reader_t r;
  config_reader_init(&r, cb, 0);
  return config_reader_read(&r, filename, obj);
}

int config_read_with_row(const char *filename, void *obj, config_linereader_with_row_t cb) {
  config_reader_t r;
  config_reader_init_with_row(&r, cb, 0);
  return config_reader_read(&r, filename, obj);
}

}  // extern "C"
