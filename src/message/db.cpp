// Result sets, rows, the generic quoting and the result summary of the database log: the parts of
// the SQL layer that need no profile or connection.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include <kyt/dorvtype.h>
#include <kyt/memory.h>
#include "message/dbprofile.h"

namespace {

void free_colname(void *p) { ovk_free(p); }
void free_field(void *p) { vbuf_destroy(static_cast<vbuf_t *>(p)); }

// Column names that hold secrets: their values never reach the log.
bool secret_column(const char *name) {
  if (!name) return false;
  // The test is repeated at each position, so the word may stand anywhere in the name and in any
  // letter case: "UserPasswordHash" matches at index 4. strncasecmp stops at the terminating zero,
  // so a short tail of the name is not overrun.
  for (const char *p = name; *p; p++) {
    if (strncasecmp(p, "password", 8) == 0 || strncasecmp(p, "passwd", 6) == 0) return true;
  }
  return false;
}

// Control bytes as escapes; with `quote`, also that byte and the backslash.
void append_escaped(vbuf_t *out, std::string_view text, int quote) {
  for (const char c : text) {
    // Plain char may be signed. As unsigned values, bytes from 0x80 up (UTF-8 sequences) stay
    // above 0x20 and pass unchanged instead of being taken for control bytes.
    const auto u = static_cast<unsigned char>(c);
    if (quote && (c == quote || c == '\\')) {
      vbuf_appendbyte(out, '\\');
      vbuf_appendbyte(out, c);
    } else if (c == '\n') {
      vbuf_append(out, "\\n");
    } else if (c == '\r') {
      vbuf_append(out, "\\r");
    } else if (u < 0x20) {
      // Holds four characters and the terminator: byte 0x1b becomes \x1b.
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02x", u);
      vbuf_append(out, esc);
    } else {
      vbuf_appendbyte(out, c);
    }
  }
}

// A JSON-like string between double quotes: a value can neither end the string early nor start a
// forged log line.
void append_quoted_text(vbuf_t *out, std::string_view text) {
  vbuf_appendbyte(out, '"');
  append_escaped(out, text, '"');
  vbuf_appendbyte(out, '"');
}

// The name is quoted like the value because a column name can be an alias chosen in the SQL text.
void append_member(vbuf_t *out, int indent, std::string_view name, std::string_view value) {
  vbuf_memset(out, ' ', indent);
  append_quoted_text(out, name);
  vbuf_append(out, ": ");
  append_quoted_text(out, value);
}

}  // namespace

extern "C" {

// The zeroed structure means no rows, error 0 and the cursor at row 0. The column list owns its
// names and releases them through free_colname.
dbresult_t *dbresult_create(void) {
  auto r = static_cast<dbresult_t *>(ovk_calloc(1, sizeof(dbresult_t)));
  r->colnames = pbuf_create(4, 0, free_colname);
  return r;
}

// rs is not released here: the driver frees its own result once the rows are copied.
void dbresult_free(dbresult_t *result) {
  if (!result) return;
  for (int i = 0; i < result->nrows && result->rows; i++) {
    dbrow_t row = result->rows[i];
    if (!row) continue;
    for (int j = 0; j < result->nfields; j++) vbuf_destroy(row[j]);
    ovk_free(row);
  }
  ovk_free(result->rows);
  pbuf_free(result->colnames);
  ovk_free(result);
}

void dbresult_free_ptr(dbresult_t **presult) {
  if (!presult) return;
  dbresult_free(*presult);
  *presult = nullptr;
}

// Hands out a pointer into the result, which still owns the row, and moves the cursor forward;
// nothing here moves it back. With 2 rows the third call returns NULL.
dbrow_t dbresult_fetchrow(dbresult_t *result) {
  if (!result || result->currow >= result->nrows) return nullptr;
  return result->rows[result->currow++];
}

// Checked against the list of names rather than nfields, since dbresult_setrows sets nfields
// without touching the names. Callers must expect NULL for a column that has no name.
const char *dbresult_colname(const dbresult_t *result, int i) {
  if (!result || i < 0 || i >= pbuf_size(result->colnames)) return nullptr;
  return static_cast<const char *>(pbuf_getat(result->colnames, i));
}

// Expects a result that has no rows yet: the rows pointer is overwritten, not freed. Negative
// counts leave the result unchanged.
void dbresult_setrows(dbresult_t *result, int nrows, int nfields) {
  if (!result || nrows < 0 || nfields < 0) return;
  result->nrows = nrows;
  result->nfields = nfields;
  result->rows = nrows ? static_cast<dbrow_t *>(ovk_calloc(nrows, sizeof(dbrow_t))) : nullptr;
  for (int i = 0; i < nrows; i++) {
    // At least one slot even for zero fields, so that each row has a real allocation.
    result->rows[i] = static_cast<dbrow_t>(ovk_calloc(nfields ? nfields : 1, sizeof(vbuf_t *)));
  }
}

pbuf_t *db_row_create(void) { return pbuf_create(4, 0, free_field); }

void db_row_free(pbuf_t *row) { pbuf_free(row); }

void db_append_logsafe(vbuf_t *out, const char *text, int len) {
  if (!out || !text) return;
  // With quote 0 only control bytes change; quotes and backslashes stay as written. A negative len
  // means the text ends at its zero byte.
  append_escaped(out, std::string_view(text, len < 0 ? std::strlen(text) : len), 0);
}

void db_appendquoted_int64(vbuf_t *out, int64_t value) { vbuf_appendint64(out, value); }

void db_appendquoted_time(vbuf_t *out, time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  vbuf_appendbyte(out, '\'');
  vbuf_appendtm(out, &tm, ' ');
  vbuf_appendbyte(out, '\'');
}

void db_appendquoted_generic(vbuf_t *out, const char *text, int len) {
  db_appendquoted_generic2(out, text, len, 1);
}

// The flag must match how the server reads "\". The text it's becomes 'it''s' either way; a\b
// becomes 'a\\b' with the flag and 'a\b' without it. NULL text appends nothing, not even empty
// quotes.
void db_appendquoted_generic2(vbuf_t *out, const char *text, int len, int backslash_escapes) {
  if (!out || !text) return;
  if (len < 0) len = static_cast<int>(std::strlen(text));
  vbuf_ensure(out, len + 2);
  vbuf_appendbyte(out, '\'');
  for (int i = 0; i < len; i++) {
    const char c = text[i];
    // A doubled quote ends no string under any sql_mode; "\'" would end it under
    // NO_BACKSLASH_ESCAPES.
    if (c == '\'' || (c == '\\' && backslash_escapes)) vbuf_appendbyte(out, c);
    vbuf_appendbyte(out, c);
  }
  vbuf_appendbyte(out, '\'');
}

void db_appendquoted_generic_option(vbuf_t *out, const dorv_option_t *option, int valuetype) {
  if (!out || !option) return;
  if (valuetype == DORV_TYPE_INT || valuetype == DORV_TYPE_INT64) {
    db_appendquoted_int64(out, dorv_option_getint64(option, 0));
  } else if (valuetype == DORV_TYPE_TIME) {
    db_appendquoted_time(out, dorv_option_gettime(option, 0));
  } else {
    int len = 0;
    const char *text = dorv_option_get2(option, &len);
    // A missing text becomes the literal '', because the generic quoting writes nothing for NULL
    // and would leave a hole in the statement.
    db_appendquoted_generic(out, text ? text : "", len);
  }
}

// Reads the rows by index and leaves currow alone, so logging a result before the caller fetches
// from it loses no row.
void dbresult_summary(const dbresult_t *result, vbuf_t *out) {
  if (!result || !out) return;
  const bool rows = result->nrows > 0 && result->nfields > 0;
  // Rows or an insert id spread the summary over several lines; a bare return code stays on one.
  const char sep = rows || result->lastid > 0 ? '\n' : ' ';
  vbuf_append(out, "result: {");
  vbuf_appendbyte(out, sep);
  // Fits the longest 64-bit number: a sign, 19 digits and the terminator.
  char num[24];
  snprintf(num, sizeof num, "%d", result->err);
  append_member(out, 1, "returncode", num);
  if (result->lastid > 0) {
    vbuf_appendbyte(out, sep);
    snprintf(num, sizeof num, "%lld", static_cast<long long>(result->lastid));
    append_member(out, 1, "insertid", num);
  }
  if (rows) {
    vbuf_append(out, ",\n");
    snprintf(num, sizeof num, "%d", result->nrows);
    append_member(out, 1, "nrows", num);
    vbuf_append(out, ",\n \"rows\": [\n");
    for (int i = 0; i < result->nrows; i++) {
      vbuf_append(out, "  {\n");
      for (int j = 0; j < result->nfields; j++) {
        const char *name = dbresult_colname(result, j);
        const vbuf_t *v = result->rows[i][j];
        std::string_view value = v ? std::string_view(v->ptr, v->len) : std::string_view();
        // Masked even when the value is NULL, so the log does not show whether one is set.
        if (secret_column(name)) value = "***";
        append_member(out, 3, name ? name : "", value);
        vbuf_append(out, j + 1 < result->nfields ? ",\n" : "\n");
      }
      vbuf_append(out, i + 1 < result->nrows ? "  },\n" : "  }\n");
    }
    vbuf_append(out, " ]");
  }
  vbuf_appendbyte(out, sep);
  vbuf_appendbyte(out, '}');
}

}  // extern "C"
