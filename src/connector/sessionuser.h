// What the message path reads of an instance's login (its user, the user's settings, the peer's
// address), without the instance's and the user's locks: each thread keeps a copy of the few
// instances it served last and copies again only after a change.
#ifndef KYT_CONNECTOR_SESSIONUSER_H
#define KYT_CONNECTOR_SESSIONUSER_H

#include <stdint.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "foundation/vbuf.h"

struct accessuser_s;
struct connectorchild_s;
struct satpool_s;
struct throttle_s;

namespace kyt::connector {

struct SessionUser {
  // The instance's `au`: good for as long as one read under `userlock` would be (the session
  // holds the user).
  struct accessuser_s *au = nullptr;
  bool logged_in = false;  // a user is logged in
  bool rx = false;         // that user's MODE=RX: nothing is sent to it
  std::string user;        // that user's name
  bool has_username = false;
  std::string username;  // the instance's user name
  bool has_remoteip = false;
  std::string remoteip;
  bool has_remoteport = false;
  std::string remoteport;
  int min_vp = 0;  // the user's validity bounds; 0 or less: none
  int max_vp = 0;
  std::string forcesourceaddr;             // the user's forced source; empty: none
  std::vector<std::string> valid_sources;  // the user's allowed sources, the first the stand-in
  bool has_route = false;                  // the user's ROUTE
  std::string route;
  std::string routedlr;                // the user's receipt route; empty: none
  struct timeval dlr_delay = {-1, 0};  // the user's receipt delay; tv_sec -1: none
  bool has_routelist = false;          // the file of the user's own routing list
  std::string routelist;
  struct satpool_s *satpool_create = nullptr;  // the user's address pool; not owned
  bool has_routesat = false;
  std::string routesat;
  std::string throttle_name;  // the user's THROTTLE; empty: none
  // The user's rate throttle, held (throttle_hold) for as long as the copy keeps it.
  struct throttle_s *throttle = nullptr;
};

// The calling thread's copy of what `cc` shows now, as a look under its locks would have seen it
// at some moment during the call. Valid until this thread's next call.
const SessionUser &session_user(struct connectorchild_s *cc);

// A new generation for an instance's login facts, unique in the process (so that a copy of an
// instance freed since is never taken for a new one at the same address).
uint64_t session_user_generation();
// Every change of the instance's user, user name or peer address calls this after it, under
// `userlock`: the copies of the instance's facts are out of date.
void session_user_changed_locked(struct connectorchild_s *cc);

// Every copy is out of date: a user's settings changed in place (a database reload).
void session_users_settings_changed();

// When the user has valid source addresses and `source` is none of them (exact comparison), the
// source becomes the first of them; otherwise it stays.
void session_user_validate_source(const SessionUser &u, vbuf_t *source);

}  // namespace kyt::connector

#endif  // KYT_CONNECTOR_SESSIONUSER_H
