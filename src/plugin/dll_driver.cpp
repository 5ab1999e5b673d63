// The DLL protocol as the connector core sees it: its row. What the connector does is its driver
// library's (LIBRARY), which it cannot do without.
#include "plugin/dll_driver.h"

#include <iterator>

#include "foundation/protocol.h"
#include "message/dorv.h"
#include "plugin/dll.h"

namespace {

constexpr connector_word_t kWords[] = {{"DLL", 0, 0, 0, nullptr}};

// Keys that only some protocols may use, which this one takes.
constexpr conf_name_t kKeys[] = {
    CONF_CONNECTOR_FORCECLOSE,
    CONF_CONNECTOR_ALLOW_INJECT_DLR,
};

}  // namespace

extern "C" {

const connector_driver_t dll_driver = {
    .protocol = PROTOCOL_DLL,
    .words = kWords,
    .nwords = std::size(kWords),
    .caps = CONNECTOR_DRIVER_OUTGOING | CONNECTOR_DRIVER_URL_LOGIN | CONNECTOR_DRIVER_ANY_PORT |
            CONNECTOR_DRIVER_NO_ADDRESS | CONNECTOR_DRIVER_LISTED | CONNECTOR_DRIVER_TEXT_UTF8 |
            CONNECTOR_DRIVER_TEXT_UCS2 | CONNECTOR_DRIVER_LIBRARY,
    .encodings = DORV_ENCODING_UTF8 | DORV_ENCODING_LATIN1,
    .keys = kKeys,
    .nkeys = std::size(kKeys),
    .setup = dll_func_setup,
    .xauth = connector_driver_xauth_basic,
    .serve = dll_serve,
};

}  // extern "C"
