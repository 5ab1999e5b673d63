// The test line driver: fills the eleven driver slots of a connector so its instances speak the
// test line protocol (support/lineproto.h) through the connector core, as a real protocol driver
// would: every request and answer goes out as an encoded operation through ct_add_pending, answers
// of the peer come back through connector_handle_response, and the reader calls the read slot
// with its one-second deadline.
//
// The connector's direction chooses the side: an outgoing connector is the client (it logs in
// with the USERNAME and PASSWORD options, submits its entries and polls), an incoming one the
// centre (it accepts LOGIN against the driver's logins and the connector's users, and delivers
// its entries). Either side answers DELIVER or SUBMIT, ALIVE and UNBIND of the peer; an UNBIND sets
// the instance's `unbindreceived` once its answer is queued, so the reader waits for the pending
// replies before it ends the session.
//
// A RECEIPT of the centre goes to the delivery-report matching (dlr_extract_and_send) at the
// client; the centre sends a delivery-report entry (MSGTYPE 5) as a RECEIPT of its MESSAGEIDIN
// (else ORIGID) and STATUS.
//
// Messages the peer sends (SUBMIT at the centre, DELIVER at the client) are kept in the driver's
// own record for tests (linedriver_received); with `receive` set, the centre hands each SUBMIT to
// the connector core's receive path instead, as a real driver does.
//
// Proxy sessions: an incoming connector with partners (PROXY) forwards instead of deciding, as a
// real driver's master side does: a LOGIN becomes a login entry for the partners (proxy_login),
// answered with the first partner's answer; a SUBMIT goes through the receive path to a partner
// and is answered when the partner's centre answers it; a LOGOUT or UNBIND goes to proxy_logout
// and is answered once the last partner has gone. An outgoing partner sends a login entry (MSGTYPE
// 18) as a LOGIN with the entry's USERNAME and PASSWORD and hands the answer to proxy_login_reply
// (fatal for the refusal status).
//
// Use: make the connector (UCP, say; an outgoing one pointed at a LinePeer centre's port, or an
// incoming one that LinePeer clients dial), configure it, linedriver_install, then start its
// instances; linedriver_uninstall once the test is done with it. No configuration pass fills the
// slots of these protocols yet: a protocol's own setup would replace the driver's slots.
//
// Under a connection state machine (CSM) the driver feeds it what it reads: at the client the
// login's answer (GOT_BIND_RESPONSE with its status) and the logout's or unbind's answer
// (GOT_UNBIND_RESPONSE); at the centre an accepted LOGIN (CAN_RECEIVE, GOT_BIND_REQUEST, then
// BIND_RESPONSE_SENT once answered) or a refused one (GOT_BIND_RESPONSE with the refusal); on
// either side the peer's UNBIND (GOT_UNBIND_REQUEST, after its answer is queued). In a proxy
// session the master feeds CAN_RECEIVE and GOT_BIND_REQUEST once the client's LOGIN went to the
// partners, BIND_RESPONSE_SENT once the first partner's answer is queued for the client, and
// GOT_UNBIND_REQUEST once the client's logout is answered; a partner logs in with the client's
// login entry the machine hands to the login slot, and feeds GOT_BIND_RESPONSE for an accepted
// answer or READ_FATAL (its session stops) for a refused one.
//
// Thread safety: the slots run in the instances' session and reader threads; the record's lock
// guards the counters, the received messages and the per-instance state, so tests may read them
// at any time. Test-only: never linked into kytd.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "connector/connectorview.h"
#include "support/lineproto.h"

namespace kyt::test {

struct LineDriverOptions {
  // Centre: the user and password pairs a LOGIN must match; empty: any pair. Where the connector
  // has users of its own, the connector's login decision (accessuser_login) follows, and its
  // refusal code is the answer's status.
  std::vector<std::pair<std::string, std::string>> logins;
  // Centre: the status of a refused LOGIN.
  int refuse_status = lineproto::kStatusLoginRefused;
  // The status answered to a message the peer sends (SUBMIT at the centre, DELIVER at the
  // client); 0 accepts and keeps it.
  int receive_status = 0;
  // Centre: a SUBMIT becomes an entry of the receiving instance (connector_createqe), its
  // addresses shaped by the connector's incoming rules (connector_setaddresses), its text stored
  // (connector_formatmessage_in), and goes to connector_handle_received; the answer carries the
  // code and the entry's id. It is not kept in the driver's record.
  bool receive = false;
  // Centre under a state machine: whether a client logged in as `user` may receive, which makes
  // the machine count its session (CAN_RECEIVE); none: every client may.
  std::function<bool(const std::string &user)> may_receive;
  // Called by the update-retries slot (may change the instance's retry values); none: nothing.
  std::function<void(connectorchild_t *cc, int level, int command, int status)> update_retries;
  // Called in the reader once the connector core has handled the peer's answer to one of our
  // SUBMIT or DELIVER lines (connector_handle_response returned: an entry sent whole is finished
  // by then); none: nothing. Load programs time their messages with it.
  std::function<void(connectorchild_t *cc, const lineproto::Line &answer)> answered;
};

// One message the peer sent and the driver accepted.
struct LineMessage {
  int instance = 0;
  std::string to;
  std::string from;
  std::string text;
  std::string id;  // the id the centre answered with; empty at the client
};

struct LineDriverStats {
  std::array<int, lineproto::kKinds> written{};  // lines handed to ct_add_pending, by kind
  std::array<int, lineproto::kKinds> read{};     // well-formed lines read, by kind
  int protocol_errors = 0;                       // lines read that did not parse or came unbidden
  int last_status = -1;                          // status of the last RESP read; -1 none yet
  lineproto::Kind last_answered = lineproto::Kind::kResp;  // what that RESP answered
  int logins_accepted = 0;                                 // centre
  int logins_refused = 0;                                  // centre
  int update_id_calls = 0;
  int update_retries_calls = 0;
};

// Fills the eleven slots of `c` (made and configured already; no instance thread running yet) and
// gives it a fresh record; installing again replaces the record. Not thread-safe against running
// instances of `c`.
void linedriver_install(connector_t *c, LineDriverOptions options = {});
// Frees the record; the slots stay and do nothing from then on (reads give -1). Safe before or
// after the connector is freed (connectors_clear): it is not read. A record left behind stays until
// exit and is never taken for a later connector made at the same address.
void linedriver_uninstall(const connector_t *c);
// Copies under the record's lock; empty values for a connector without the driver.
LineDriverStats linedriver_stats(const connector_t *c);
std::vector<LineMessage> linedriver_received(const connector_t *c);

}  // namespace kyt::test
