// What the DORV session loop (dorvserver.cpp) and its operation handlers (dorvops*.cpp) share:
// the session record, the handlers and the option generators. Everything here runs in the
// session's instance thread.
#ifndef KYT_DORV_DORVOPS_H
#define KYT_DORV_DORVOPS_H

#include <string>

#include <kyt/dorvtype.h>
#include <kyt/qetype.h>
#include "foundation/periodic.h"
#include "foundation/vbuf.h"

struct connectorthread_s;
struct connectorchild_s;
struct connector_s;

// One session: owned by dorv_server, freed when it ends.
struct dorv_session_t {
  connectorthread_s *ct = nullptr;
  connectorchild_s *cc = nullptr;
  dorv_oh_t *oh = nullptr;  // the request, cleared after each operation
  std::string requser;      // USERNAME of the current request
  profiling_t prof{};
  kyt::Vbuf proftext;  // the profiling description
  bool end = false;    // the loop ends after this operation
};

namespace kyt::dorv {

// The logged-on user's name, "" when none. Takes the instance's `userlock`.
std::string session_user(dorv_session_t *s);
// Every bit of `perms` held by the logged-on user.
bool has_perm(dorv_session_t *s, int perms);
// Sends operation + 100 holding only RETCODE = rc.
void bare(dorv_session_t *s, int op, int rc);
// Sends operation + 100 with `oh` as it is.
void answer(dorv_session_t *s, int op, const dorv_oh_t *oh);

}  // namespace kyt::dorv

// Handlers: each answers its operation itself (some send nothing more, some end the session).
void dorv_handle_login(dorv_session_t *s);
void dorv_handle_send_message(dorv_session_t *s);
void dorv_process_batch(dorv_session_t *s);
void dorv_handle_get_connector_info(dorv_session_t *s);
void dorv_do_reload(dorv_session_t *s, int op);
void dorv_handle_get_connector_queue(dorv_session_t *s);
void dorv_handle_get_orphans(dorv_session_t *s);
void dorv_handle_query_message(dorv_session_t *s);
void dorv_handle_delete_message(dorv_session_t *s);
void dorv_handle_pb(dorv_session_t *s, int op);
void dorv_handle_pb_list(dorv_session_t *s);
void dorv_handle_request_message(dorv_session_t *s);
void dorv_handle_connector_hold(dorv_session_t *s);
void dorv_handle_db_request(dorv_session_t *s);
void dorv_handle_get_first_message(dorv_session_t *s);
void dorv_handle_confirm_message(dorv_session_t *s);
void dorv_handle_get_db_info(dorv_session_t *s);
void dorv_handle_move_message(dorv_session_t *s);
void dorv_handle_force_close(dorv_session_t *s);
void dorv_handle_reschedule_message(dorv_session_t *s);
void dorv_handle_get_plugin_info(dorv_session_t *s);
void dorv_handle_get_group_info(dorv_session_t *s);
void dorv_handle_get_quorix_info(dorv_session_t *s);

// Generators: append to `oh`.
// The connectors (all, or the one named) that no refresh removed, by name; 5 for a named one
// that does not exist, else 0.
int dorv_genconnectorinfo(dorv_oh_t *oh, const char *name);
// INSTANCE, STATE, MODE, REMOTEIP, USERNAME, PROXY and rates of the connector's instances that
// are not idle.
void dorv_getinstances(dorv_oh_t *oh, connector_s *c, time_t now);
// QSTATS1, QSTATS5, QSTATS15 of a rate counter, "%.2f".
void dorv_add_qstats(dorv_oh_t *oh, struct qstats_s *q, time_t now);
// The profile named (NULL or empty: every profile): 5 when a named one does not exist, else 0.
int dorv_gendbinfo(dorv_oh_t *oh, const char *name);
void dorv_genplugininfo(dorv_oh_t *oh);
// Runs `sql` on the profile: the result code; the options before RETCODE appended to `oh`.
int do_dbrequest(dorv_oh_t *oh, const char *dbname, const char *sql);
// The query answer of one id: the result code, the entry's options appended to `oh`.
int connector_query_message(dorv_session_t *s, const char *id, dorv_oh_t *oh);

// Entry options: every live option of the entry but MESSAGE, then MESSAGE formatted for the
// instance's connector (hexadecimal on the wire) when not empty.
void dorvserver_appendqe_to(connectorchild_s *cc, QE *qe, dorv_oh_t *oh);
// The user's balance as CREDITS when there is one.
void dorvserver_add_current_credit(dorv_session_t *s, dorv_oh_t *oh);
// Settles the held entry with the client's code: 0 delivered, else retried or failed.
void dorvserver_confirmqe(dorv_session_t *s, QE *qe, int rc);

#endif
