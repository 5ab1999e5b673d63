/* A plug-in's view of options, option sets and user data headers: compiled as C11 and linked
 * against the server's libraries. Exits non-zero on the first mismatch. */
#include <stdio.h>
#include <string.h>

#include <kyt/dorvtype.h>
#include <kyt/udhtype.h>

/* Returns from the calling function on failure, so it fits only functions that return int; the
   clean-up after it is then skipped. */
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                  \
    }                                                            \
  } while (0)

int main(void) {
  dorv_oh_t *oh = dorv_options_alloc(4);
  /* The value contains a NUL byte, so its length of 3 is passed explicitly and checked again on
     the way out. */
  dorv_option_add2(oh, 16, "A\0B", 3);
  dorv_option_addint(oh, 40, 7);
  dorv_option_add(oh, DORV_CUSTOM_OPTION, "note=x y");
  int len = 0;
  const char *text = dorv_oh_get2(oh, 16, &len);
  CHECK(len == 3 && memcmp(text, "A\0B", 3) == 0);
  CHECK(dorv_oh_getint(oh, 40, -1) == 7);
  dorv_option_t *custom = dorv_option_get0(oh, DORV_CUSTOM_OPTION);
  CHECK(custom && custom->valuetype == DORV_TYPE_STRING && custom->state == DORV_STATE_NEW);
  vbuf_t out;
  vbuf_init0(&out);
  dorv_option_print(custom, &out, DORV_FLAG_CUSTOM_OPTION);
  /* Printed as a custom option, the space in `x y` comes out as a plus sign. */
  CHECK(strcmp(vbuf_tostring(&out), "note=x+y") == 0);
  dorv_options_free(oh);

  udh_t *udh = udh_create(0);
  udh->concatref = 42;
  udh->concatmax = 2;
  udh->concatseq = 1;
  /* The buffer still holds the printed option; a length of 6 below shows that the header replaces
     it. */
  udh_generate(udh, &out);
  /* Five bytes follow the first; then element 0 with 3 bytes: reference 42 (0x2a), 2 parts, part
     1. */
  CHECK(out.len == 6 && memcmp(out.ptr, "\x05\x00\x03\x2a\x02\x01", 6) == 0);
  int consumed = 0;
  udh = udh_parse(udh, out.ptr, &consumed, (int)out.len);
  CHECK(udh && consumed == 6 && udh->concatref == 42);
  udh_free(udh);
  vbuf_freeptr(&out);
  return 0;
}
