/* A plug-in's view of queue entries, messages and delivery-receipt records: compiled as C11 and
 * linked against the server's libraries. The entry is opaque here; it is reached through the
 * exported functions only. Exits non-zero on the first mismatch. */
#include <stdio.h>
#include <string.h>

#include <kyt/qetype.h>

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                  \
    }                                                            \
  } while (0)

/* The server creates entries; a plug-in receives them. */
QE *qe_create(void);
void qe_free0(QE *qe);

int main(void) {
  QE *qe = qe_create();
  qe_option_add(qe, 8, "46701234567");
  qe_option_add2(qe, 16, "A\0B", 3);
  qe_option_add(qe, 19, "0x1");
  qe_option_add_custom(qe, "tag", -1, "v", -1);
  int len = 0;
  const char *text = qe_option_get2(qe, 16, &len);
  CHECK(len == 3 && memcmp(text, "A\0B", 3) == 0);
  CHECK(strcmp(qe_option_get(qe, 8), "46701234567") == 0);
  CHECK(qe_option_getint(qe, 19, -1) == 1);
  CHECK(qe_option_gettype(qe, 19) == DORV_TYPE_INT);
  CHECK(qe_option_gettype(qe, 199) == DORV_TYPE_STRING);
  qe_option_delete(qe, 19);
  CHECK(qe_option_getint(qe, 19, -1) == -1);
  CHECK(strcmp(qe_id_s(qe), "") == 0 && qe_id_i(qe) == 0);
  qe_free0(qe);

  message_t *m = message_create();
  CHECK(m->destport == -1 && m->qe == NULL);
  vbuf_append(&m->message, "hello");
  message_free(m);
  dlrinfo_t *d = dlrinfo_create();
  CHECK(d->network_error == -1 && d->npdus == -1);
  vbuf_append(&d->statustext, "DELIVRD");
  dlrinfo_free_ptr(&d);
  CHECK(d == NULL);
  return 0;
}
