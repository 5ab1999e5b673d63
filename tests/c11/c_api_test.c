/* A plug-in's view of the public C API: compiled as C11 and linked against the server's
 * libraries. Exits non-zero on the first mismatch. */
#include <stdio.h>
#include <string.h>

#include <kyt/amount.h>
#include <kyt/memory.h>
#include <kyt/pbuf.h>
#include <kyt/plugin.h>
#include <kyt/vbuftype.h>

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                  \
    }                                                            \
  } while (0)

static int cmp_int(const void *a, const void *b) { return *(const int *)a - *(const int *)b; }

/* An entry as a plug-in built with hidden visibility declares it. */
KYT_PLUGIN_EXPORT int c_api_entry(void *object, pluginrequest_t *request,
                                  pluginresponse_t *response) {
  (void)object;
  (void)request;
  (void)response;
  return 0;
}

int main(void) {
  char stack[64];
  vbuf_t b;
  vbuf_initbuf(&b, stack, sizeof stack);
  vbuf_append(&b, "n=");
  vbuf_appendint0(&b, -7, 3);
  amount_t a = {12, 500000000};
  vbuf_appendbyte(&b, ' ');
  vbuf_appendamount(&b, a);
  CHECK(strcmp(vbuf_tostring(&b), "n=-07 12.5") == 0);
  CHECK(b.ptr == stack);
  char *s = vbuf_steal(&b);
  CHECK(strcmp(s, "n=-07 12.5") == 0);
  ovk_free(s);
  vbuf_freeptr(&b);

  pbuf_t *p = pbuf_create(0, 0, NULL);
  p->func_sort = cmp_int;
  int *x = ovk_malloc(sizeof *x), *y = ovk_malloc(sizeof *y);
  *x = 2;
  *y = 1;
  CHECK(pbuf_append(p, x) == 0);
  CHECK(pbuf_append(p, y) == 0);
  CHECK(pbuf_getat(p, 0) == y && pbuf_size(p) == 2);
  pbuf_free(p);
  return 0;
}
