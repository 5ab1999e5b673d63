#include "connector/mapping.h"

#include <cctype>
#include <cstring>
#include <string_view>

#include <kyt/memory.h>
#include "foundation/config_reader.h"
#include "foundation/log.h"
#include "foundation/matcher.h"
#include "foundation/vbuf.h"

struct mappingindex_s {
  int32_t head[256]; /* first entry whose sequence starts with the byte, -1 none */
  int32_t *next;     /* per entry: the next one with the same first byte, -1 none */
};

namespace {

// What mapping_load_line keeps between lines.
struct Loader {
  const char *filename;
  regexp_matcher_t grammar{};
  int block = 0;              // MAPPINGTYPE_* of the open block, 0 outside
  pbuf_t *entries = nullptr;  // of the open block
  mapping_t *mapping = nullptr;
};

void free_entry_item(void *e) { mappingentry_free(static_cast<mappingentry_t *>(e)); }

pbuf_t *new_list() { return pbuf_create(8, 8, free_entry_item); }

int hex_value(unsigned char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

mappingindex_s *build_index(const pbuf_t *list) {
  const int n = pbuf_size(list);
  if (n == 0) return nullptr;
  auto idx = static_cast<mappingindex_s *>(ovk_calloc(1, sizeof(mappingindex_s)));
  idx->next = static_cast<int32_t *>(ovk_calloc(static_cast<size_t>(n), sizeof(int32_t)));
  for (int32_t &h : idx->head) h = -1;
  // Pushing from the last entry to the first leaves each chain in file order.
  for (int i = n - 1; i >= 0; i--) {
    auto e = static_cast<const mappingentry_t *>(pbuf_getat(list, i));
    const auto first = static_cast<unsigned char>(e->in.ptr[0]);
    idx->next[i] = idx->head[first];
    idx->head[first] = i;
  }
  return idx;
}

void free_index(mappingindex_s *idx) {
  if (!idx) return;
  ovk_free(idx->next);
  ovk_free(idx);
}

// Room for n more bytes; a buffer that must grow at least doubles, so that a mapping that expands
// a long text does not grow it by one small step per replacement.
void make_room(vbuf_t *b, uint32_t n) {
  if (b->size > b->len + n) return;
  vbuf_ensure(b, static_cast<int>(n > b->len ? n : b->len));
}

void syntax_error(const Loader &st, int row) {
  xlog(XLOG_WARNING, "%s: syntax error on line %d in mapping file `%s'\n", "mapping_load_line", row,
       st.filename);
}

}  // namespace

extern "C" {

int mapping_parse(const char *value, vbuf_t *buf) {
  if (!value || !buf) return -1;
  const char *p = value;
  while (*p) {
    if (*p == '"') {
      // A quoted text ends the value; without its closing quote it takes the rest and a zero.
      const char *close = std::strchr(p + 1, '"');
      if (close) {
        vbuf_append2(buf, p + 1, static_cast<int>(close - p - 1));
        return static_cast<int>(buf->len);
      }
      vbuf_append(buf, p + 1);
      vbuf_appendbyte(buf, 0);
      return static_cast<int>(buf->len);
    }
    if (!is_hex(p[0])) return -1;
    if (!is_hex(p[1])) {
      xlog(XLOG_ERROR, "%s: Invalid hex value: `%s' in a mapping file.\n", __func__, value);
      return -1;
    }
    vbuf_appendbyte(buf, hex_value(static_cast<unsigned char>(p[0])) << 4 |
                             hex_value(static_cast<unsigned char>(p[1])));
    p += 2;
    if (*p == ',') {
      p++;
    } else if (*p) {
      return -1;  // a third digit without a comma, or any other character
    }
  }
  return static_cast<int>(buf->len);
}

mappingentry_t *mapping_createentry(const char *in, const char *out) {
  auto e = static_cast<mappingentry_t *>(ovk_calloc(1, sizeof(mappingentry_t)));
  vbuf_init0(&e->in);
  vbuf_init0(&e->out);
  if (mapping_parse(in, &e->in) <= 0 || mapping_parse(out, &e->out) < 0) {
    mappingentry_free(e);
    return nullptr;
  }
  return e;
}

void mappingentry_free(mappingentry_t *e) {
  if (!e) return;
  vbuf_freeptr(&e->in);
  vbuf_freeptr(&e->out);
  ovk_free(e);
}

int mapping_load_line(void *state, const vbuf_t *line, int row) {
  auto &st = *static_cast<Loader *>(state);
  const char *text = vbuf_notnull(line);
  const int rc = matcher_match(&st.grammar, text);
  if (rc < 0) {
    syntax_error(st, row);
    return 1;
  }
  if (rc >= 3) {  // two words
    const char *first = matcher_result(&st.grammar, 1);
    const char *second = matcher_result(&st.grammar, 2);
    if (st.block == 0) {
      const bool open = std::strcmp(second, "<") == 0;
      if (open && std::strcmp(first, "IN") == 0) {
        st.block = MAPPINGTYPE_IN;
      } else if (open && std::strcmp(first, "OUT") == 0) {
        st.block = MAPPINGTYPE_OUT;
      } else {
        syntax_error(st, row);
        return 1;
      }
      st.entries = new_list();
      return 0;
    }
    mappingentry_t *e = mapping_createentry(first, second);
    if (!e) {
      syntax_error(st, row);
      return 1;
    }
    pbuf_append(st.entries, e);
    return 0;
  }
  if (text[0] != '>') return 0;  // nothing on the line
  if (st.block == 0) {
    syntax_error(st, row);
    return 1;
  }
  pbuf_t *&slot = st.block == MAPPINGTYPE_IN ? st.mapping->in : st.mapping->out;
  pbuf_free(slot);  // a later block of one kind replaces the earlier one
  slot = st.entries;
  st.entries = nullptr;
  st.block = 0;
  return 0;
}

mapping_t *mapping_load(const char *filename) {
  xlog(XLOG_DEBUG, "%s: file=%s\n", __func__, filename ? filename : "");
  if (!filename) return nullptr;
  Loader st;
  st.filename = filename;
  if (matcher_init(&st.grammar, REGEXP_MATCHER_MAPPING_ENTRY) != 0) return nullptr;
  st.mapping = static_cast<mapping_t *>(ovk_calloc(1, sizeof(mapping_t)));
  config_reader_t reader;
  config_reader_init_with_row(&reader, mapping_load_line, CONFIG_READER_LINES_SAFE);
  const int rc = config_reader_read(&reader, filename, &st);
  matcher_destroy(&st.grammar);
  if (rc == 0 && st.block != 0) {
    xlog(XLOG_ERROR, "%s: File `%s' seems to be missing a final '>'\n", __func__, filename);
  }
  pbuf_free(st.entries);
  if (rc != 0 || st.block != 0) {
    mapping_free(st.mapping);
    return nullptr;
  }
  st.mapping->index_in = build_index(st.mapping->in);
  st.mapping->index_out = build_index(st.mapping->out);
  return st.mapping;
}

int mapping_apply(const mapping_t *m, int type, const vbuf_t *src, vbuf_t *dst) {
  if (!m || !src || !dst) return -1;
  if (type != MAPPINGTYPE_IN && type != MAPPINGTYPE_OUT) return -1;
  const pbuf_t *list = type == MAPPINGTYPE_IN ? m->in : m->out;
  const mappingindex_s *idx = type == MAPPINGTYPE_IN ? m->index_in : m->index_out;
  if (pbuf_size(list) == 0 || !idx) return -1;
  const auto *p = reinterpret_cast<const unsigned char *>(vbuf_notnull(src));
  const uint32_t n = src->len;
  const uint32_t before = dst->len;
  uint32_t copied = 0;  // bytes of src up to here are in dst already
  make_room(dst, n);
  for (uint32_t i = 0; i < n;) {
    const mappingentry_t *hit = nullptr;
    for (int32_t k = idx->head[p[i]]; k >= 0; k = idx->next[k]) {
      auto e = static_cast<const mappingentry_t *>(pbuf_getat(list, k));
      if (e->in.len <= n - i && std::memcmp(p + i, e->in.ptr, e->in.len) == 0) {
        hit = e;
        break;
      }
    }
    if (!hit) {
      i++;
      continue;
    }
    make_room(dst, i - copied + hit->out.len);
    vbuf_append2(dst, p + copied, static_cast<int>(i - copied));
    vbuf_appendbuf(dst, &hit->out);
    i += hit->in.len;
    copied = i;
  }
  make_room(dst, n - copied);
  vbuf_append2(dst, p + copied, static_cast<int>(n - copied));
  xlog(XLOG_DEBUG, "%s: Changed `%.*s' to `%.*s'\n", __func__, static_cast<int>(n),
       reinterpret_cast<const char *>(p), static_cast<int>(dst->len - before), dst->ptr + before);
  return static_cast<int>(dst->len);
}

void mapping_free(mapping_t *m) {
  if (!m) return;
  pbuf_free(m->in);
  pbuf_free(m->out);
  free_index(m->index_in);
  free_index(m->index_out);
  ovk_free(m);
}

}  // extern "C"
