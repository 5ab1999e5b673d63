// ROUTE, the core's own pseudo-protocol: its row.
#include "connector/route_driver.h"

#include <iterator>

#include "connector/connectorthread.h"
#include "foundation/protocol.h"

namespace {

// Fills the driver table entry for PROTOCOL_ROUTE: one configuration word, its capability flags
// and a serve function that hands the connector thread's cc member straight to router_serve.
void route_serve(connectorthread_t *ct) { router_serve(ct->cc); }

constexpr connector_word_t kWords[] = {{"ROUTE", 0, 0, 0, nullptr}};

}  // namespace

extern "C" {

const connector_driver_t route_driver = {
    .protocol = PROTOCOL_ROUTE,
    .words = kWords,
    .nwords = std::size(kWords),
    .caps = CONNECTOR_DRIVER_OUTGOING | CONNECTOR_DRIVER_ROUTER | CONNECTOR_DRIVER_NO_ADDRESS,
    .serve = route_serve,
};

}  // extern "C"
