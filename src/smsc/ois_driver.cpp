// The OIS protocol as the connector core sees it: its row.
#include <cstring>
#include <iterator>

#include "connector/connectorpriv.h"
#include "connector/connectorview.h"
#include "foundation/protocol.h"
#include "message/dorv.h"
#include "smsc/ois.h"
#include "smsc/smsc_driver.h"

namespace {

int ois_defaults(creation_t *, connector_t *, connectorconf_t *cf) {
  smsc_line_defaults(cf);
  return 0;
}

// The login frame has six characters of password; a shorter one goes out padded.
int ois_credential(connector_t *c, int option, const char *text) {
  if (option == DORV_KEY_PASSWORD && std::strlen(text) != 6) {
    C_LOG(c, XLOG_WARNING, "%s: %s OIS password must be 6 characters, padding with space\n",
          "connector_setcredentials", kyt::connector::name_of(c));
  }
  return 0;
}

constexpr connector_word_t kWords[] = {{"OIS", 0, 0, 0, nullptr}};

}  // namespace

extern "C" {

const connector_driver_t ois_driver = {
    .protocol = PROTOCOL_OIS,
    .words = kWords,
    .nwords = std::size(kWords),
    .caps = CONNECTOR_DRIVER_INCOMING | CONNECTOR_DRIVER_OUTGOING | CONNECTOR_DRIVER_WINDOW |
            CONNECTOR_DRIVER_SESSIONS | CONNECTOR_DRIVER_MX,
    .encodings = DORV_ENCODING_GSM_DEFAULT | DORV_ENCODING_UTF16,
    .setup = ois_func_setup,
    .defaults = ois_defaults,
    .credential = ois_credential,
    .dlr_support = connector_driver_no_reports,
    .threads = connector_driver_reader_thread,
};

}  // extern "C"
