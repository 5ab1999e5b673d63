// TODO(stand-in): phonebooks answer "no data" until they are built (see phonebook.h).
#include "dorv/phonebook.h"

extern "C" {

int pb_action(const dorv_oh_t *, int, const char *, int) { return 14; }

void pb_genlist_to(const dorv_oh_t *, const char *, int, dorv_oh_t *) {}

}  // extern "C"
