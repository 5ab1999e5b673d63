// The test line protocol: what the test line driver (on our side of a connector) and the scriptable
// loopback peer (the other side) speak, so session tests can drive a connector without a real
// message-centre protocol.
//
// Text lines ending in "\n" (a "\r" before it is tolerated), at most kMaxLine bytes with the line
// feed; fields separated by one space. Requests carry a transaction number (0..99999) that their
// answer repeats; texts travel as lower-case hexadecimal of their bytes ("-" for an empty text).
//
//   LOGIN <trn> <user> <password>         client
//   SUBMIT <trn> <to> <from> <hextext>    client
//   DELIVER <trn> <to> <from> <hextext>   centre
//   RECEIPT <trn> <to> <from> <id> <status>  centre: the delivery report of the message <id>
//                                         (the centre's id of a SUBMIT, or the id the client
//                                         was given) sent from <from> to <to>, status a DORV
//                                         status
//   ALIVE <trn>                           both
//   POLL <trn>                            client
//   LOGOUT <trn>                          client
//   UNBIND <trn>                          both
//   RESP <trn> <status> [<id>]            the answer to every request; status 0 success, <id> the
//                                         centre's message id of a SUBMIT (at most 64 characters)
//
// Anything else is a protocol error: the receiver answers "RESP <trn> 99" when it can read a trn,
// else it drops the line. Pure functions, no state: any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kyt::test::lineproto {

constexpr size_t kMaxLine = 1024;  // bytes, the line feed included
constexpr int kMaxTrn = 99999;
constexpr size_t kMaxId = 64;

// Answer statuses besides any a test scripts.
constexpr int kStatusOk = 0;
constexpr int kStatusNotLoggedIn = 97;   // SUBMIT or POLL before a login
constexpr int kStatusLoginRefused = 98;  // unknown user or wrong password
constexpr int kStatusProtocolError = 99;

enum class Kind { kLogin, kSubmit, kDeliver, kAlive, kPoll, kLogout, kUnbind, kResp, kReceipt };
constexpr size_t kKinds = 9;
constexpr size_t index(Kind k) { return static_cast<size_t>(k); }
// "LOGIN", "SUBMIT", ...
const char *kind_name(Kind k);

// The two ends of a session: the client logs in and submits, the centre delivers.
enum class Side { kClient, kCentre };
// Whether that side may send requests of that kind (RESP: both).
bool may_send(Side side, Kind k);

// One line. Which fields count depends on the kind: LOGIN user and password; SUBMIT and DELIVER
// to, from and text (the bytes, not their hexadecimal form); RESP status and id (empty: none);
// RECEIPT to, from, id and status.
struct Line {
  Kind kind = Kind::kResp;
  int trn = 0;
  std::string user;
  std::string password;
  std::string to;
  std::string from;
  std::string text;
  int status = 0;
  std::string id;
};

// Convenience constructors.
Line login(int trn, std::string user, std::string password);
Line submit(int trn, std::string to, std::string from, std::string text);
Line deliver(int trn, std::string to, std::string from, std::string text);
Line request(Kind kind, int trn);  // ALIVE, POLL, LOGOUT, UNBIND
Line resp(int trn, int status, std::string id = "");
Line receipt(int trn, std::string to, std::string from, std::string id, int status);

// The line with its "\n" into *out. False (out untouched) when it cannot be written: a trn out of
// range, a user, password, address or id that is empty or holds a blank or a control byte, an id
// longer than kMaxId, or a line longer than kMaxLine.
bool encode(const Line &line, std::string *out);
// encode() for lines known to be valid (tests); "" when not.
std::string encoded(const Line &line);

enum class Parse {
  kOk,          // *out holds the line
  kBadWithTrn,  // a protocol error whose trn could be read: out->trn holds it (answer 99)
  kBad,         // not even a trn: drop the line
};
// Parses one line without its "\n" (a trailing "\r" is tolerated). Strict: exact field counts,
// single blanks, decimal numbers without signs (a status may be negative), lower-case hex of
// even length.
Parse parse(std::string_view text, Line *out);

// Lower-case hexadecimal of the bytes, "-" for none; and back (false on anything else).
std::string hex_text(std::string_view bytes);
bool unhex_text(std::string_view hex, std::string *bytes);

}  // namespace kyt::test::lineproto
