// TODO(stand-in): no mail parses yet (see mimemail.h).
#include "web/mimemail.h"

extern "C" {

mimemail_t *mime_parse2(const char *, int, int, int, int, int, const char *, int) {
  return nullptr;
}
void mimemail_free(mimemail_t *) {}

}  // extern "C"
