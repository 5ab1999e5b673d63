/*
 * Runs an SMPP message road between real processes for tests: script clients bind to a kytd, which
 * routes what they submit to a script centre or to a centre port named in the options. SmppRoad's
 * constructor picks the ports, starts the centre and writes the installation; start() then has to
 * succeed before clients can connect. The script wrappers learn what happened from the processes'
 * captured output, which they parse again from the beginning on each poll. Waits therefore also
 * match text printed earlier, and methods that need fresh answers first note how much was already
 * there.
 */
#include "support/smpproad.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/loopback.h"
#include "support/tempdir.h"

namespace kyt::test {

namespace {

using Clock = std::chrono::steady_clock;

const std::string kScripts = std::string(KYT_SOURCE_DIR) + "/tests/support/";

// The last lines of a text, for failure messages.
std::string tail(const std::string &text, size_t lines = 12) {
  // The loop looks for one newline more than `lines`, because the first one found normally ends
  // the last line. With lines = 1, "a\nb\n" gives positions 3 and then 1, so "b\n" is returned. A
  // text without a final newline yields one line more, and a text that runs out of newlines comes
  // back whole.
  size_t at = text.size();
  for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; n++) {
    at = text.rfind('\n', at - 1);
  }
  return at == std::string::npos || at == 0 ? text : text.substr(at + 1);
}

// Polls `ready` every 10 ms until it holds or `ms` passed; true when it held.
template <typename F>
bool poll_until(F ready, int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // The condition is tested before the clock, so it is tried at least once even with ms = 0, and
    // once more after a sleep that ran past the deadline.
    if (ready()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

// Matches do not overlap: "aa" occurs once in "aaa". `needle` must not be empty, since the search
// moves on by its length.
size_t count_text(const std::string &haystack, const std::string &needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    n++;
  }
  return n;
}

std::string json_text(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters; as unsigned they are copied through unchanged, which keeps UTF-8 intact.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

SmppPeer::SmppPeer(const std::vector<std::string> &argv, const std::string &output_path)
    : proc_(std::make_unique<BackgroundProcess>(argv, output_path)) {}

SmppPeer::~SmppPeer() = default;

std::string SmppPeer::output() const { return proc_->output(); }

// An empty filter matches anything; the others must be equal, not merely contained. The lines come
// back in output order.
std::vector<PduLine> SmppPeer::lines(const std::string &kind, const std::string &command,
                                     const std::string &conn) const {
  std::vector<PduLine> out;
  for (PduLine &p : parse_pdu_lines(output())) {
    if ((kind.empty() || p.kind == kind) && (command.empty() || p.command == command) &&
        (conn.empty() || p.conn == conn)) {
      out.push_back(std::move(p));
    }
  }
  return out;
}

size_t SmppPeer::count(const std::string &kind, const std::string &command,
                       const std::string &conn) const {
  return lines(kind, command, conn).size();
}

::testing::AssertionResult SmppPeer::wait_count(const std::string &kind, const std::string &command,
                                                size_t n, int ms, const std::string &conn) const {
  // Set by the lambda on each poll, so the failure message gives the count of the last try.
  size_t seen = 0;
  if (poll_until([&] { return (seen = count(kind, command, conn)) >= n; }, ms)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << seen << " of " << n << " '" << kind << " " << conn << " " << command << "' lines after "
         << ms << " ms; the end of the output:\n"
         << tail(output());
}

::testing::AssertionResult SmppPeer::wait_output(const std::string &text, int ms) const {
  if (poll_until([&] { return output().find(text) != std::string::npos; }, ms)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "no '" << text << "' after " << ms << " ms; the end of the output:\n"
         << tail(output());
}

void SmppPeer::write_input(const std::string &text) { proc_->write_input(text); }

int SmppPeer::wait_exit(int ms) { return proc_->wait_exit(ms); }

SmppCentre::SmppCentre(const std::vector<std::string> &args, const std::string &output_path)
    : SmppPeer(
          [&] {
            // The base class needs the whole argument vector before this constructor's body runs,
            // hence the lambda called on the spot.
            std::vector<std::string> argv = {"node", kScripts + "smpp-centre.js"};
            argv.insert(argv.end(), args.begin(), args.end());
            return argv;
          }(),
          output_path) {
  poll_until(
      [&] {
        const std::string out = output();
        const size_t at = out.find("port ");
        // The newline must have arrived too: output caught halfway through "port 40123\n" could
        // otherwise be read as port 401.
        if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
        port_ = std::atoi(out.c_str() + at + 5);
        return true;
      },
      10000);
}

SmppClient::SmppClient(int port, const std::string &output_path)
    : SmppPeer({"node", kScripts + "smpp-client.js", "live"}, output_path), port_(port) {}

// The returned number is what wait_step() looks for, so commands have to go through here for the
// count to stay level with the script's.
int SmppClient::step(const std::string &json) {
  write_input(json + "\n");
  return ++steps_;
}

::testing::AssertionResult SmppClient::wait_step(int k, int ms) const {
  // The newline keeps step 1 from being taken as done when "step 12" is printed.
  return wait_output("step " + std::to_string(k) + "\n", ms);
}

// Returns the status of the bind response, or -1 when the step did not finish or brought no new
// response.
int SmppClient::bind(const std::string &conn, const std::string &user, const std::string &password,
                     const std::string &command, int ms) {
  // Counted before anything is sent, so that a response to an earlier bind on the same `conn` is
  // not taken for this one's.
  const size_t before = lines("resp", command + "_resp", conn).size();
  step("{\"conn\":" + json_text(conn) + ",\"connect\":" + std::to_string(port_) + "}");
  const int k =
      step("{\"conn\":" + json_text(conn) + ",\"send\":" + json_text(command) +
           ",\"wait\":" + std::to_string(ms) + ",\"params\":{\"system_id\":" + json_text(user) +
           ",\"password\":" + json_text(password) + "}}");
  // The script gets `ms` for its own wait; the extra five seconds let it report the end of that
  // wait before this side gives up.
  if (!wait_step(k, ms + 5000)) return -1;
  const auto resps = lines("resp", command + "_resp", conn);
  return resps.size() > before ? static_cast<int>(resps.back().num("status")) : -1;
}

// `params` is inserted as it stands and must already be a JSON value. If the step does not finish
// in time the result is empty, even when some answers had arrived.
std::vector<PduLine> SmppClient::submit_many(const std::string &conn, int n,
                                             const std::string &params, int first, int ms,
                                             const std::string &command) {
  // An index into all parsed lines, of whatever kind or connection, because the loop below resumes
  // in the same unfiltered list. With 7 lines now, it starts at index 7.
  const size_t before = parse_pdu_lines(output()).size();
  const int k = step("{\"conn\":" + json_text(conn) + ",\"burst\":" + std::to_string(n) +
                     ",\"first\":" + std::to_string(first) + ",\"send\":" + json_text(command) +
                     ",\"wait\":" + std::to_string(ms) + ",\"params\":" + params + "}");
  std::vector<PduLine> out;
  if (!wait_step(k, ms + 5000)) return out;
  auto all = parse_pdu_lines(output());
  for (size_t i = before; i < all.size(); i++) {
    const PduLine &p = all[i];
    if (p.conn != conn) continue;
    // A request counts as answered or as given up on, so the result can hold both kinds; callers
    // tell them apart by `kind`.
    if ((p.kind == "resp" && p.command == command + "_resp") ||
        (p.kind == "noanswer" && p.command == command)) {
      out.push_back(p);
    }
  }
  return out;
}

PduLine SmppClient::request(const std::string &conn, const std::string &command,
                            const std::string &params, int ms) {
  const auto answers = submit_many(conn, 1, params, 0, ms, command);
  // Without a line from the script, one of the same "noanswer" kind is made up, so callers have a
  // single case to check.
  if (answers.empty()) return PduLine{"noanswer", conn, command, {}};
  return answers.front();
}

void SmppClient::close(const std::string &conn) {
  const int k = step("{\"conn\":" + json_text(conn) + ",\"close\":true}");
  wait_step(k);
}

SmppRoad::SmppRoad(SmppRoadOptions options) : options_(std::move(options)) {
  KytdOptions k;
  k.env = options_.env;
  k.start_ms = options_.start_ms;
  k.stop_ms = options_.stop_ms;
  dorv_port_ = free_tcp_port();
  k.env["KYT_CONNECTOR_dorv__ADDRESS"] = "127.0.0.1:" + std::to_string(dorv_port_);
  // Kytd comes before the centre because the centre's output file lies in its directory. The
  // centre's port is known only once that process runs, so its address is added afterwards with
  // set_env().
  kytd_ = std::make_unique<Kytd>(k);
  int centre_port = options_.centre_port;
  // With a port given, centre_ stays null, which start() allows for.
  if (centre_port == 0) {
    centre_ = std::make_unique<SmppCentre>(options_.centre_args, kytd_->file("centre.out"));
    centre_port = centre_->port();
  }
  kytd_->set_env("KYT_CONNECTOR_smsc-out__ADDRESS", "127.0.0.1:" + std::to_string(centre_port));
  write_installation();
}

SmppRoad::~SmppRoad() {
  // The server first: the centre's end would otherwise look like a fault to it.
  kytd_.reset();
  centre_.reset();
}

void SmppRoad::write_installation() {
  const SmppRoadOptions &o = options_;
  std::ostringstream cfg;
  auto lines = [&](const std::vector<std::string> &keys) {
    for (const std::string &k : keys) cfg << k << "\n";
  };
  cfg << "SPOOLDIR=spool\nLOGLEVEL=INFO\nBACKEND=LEVELDB\n"
      << "PERSISTFILES=" << (o.persist ? 1 : 0) << "\nPERSISTDLRS=" << (o.persist ? 1 : 0) << "\n";
  // General keys have to precede the first section; in_keys and out_keys land inside their
  // connector's brackets, and extra_sections must bring complete sections of its own.
  lines(o.general_keys);
  cfg << "\nCONNECTOR smpp-in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=" << o.in_instances
      << "\nADDRESS=127.0.0.1:2775\nUSERS=users\nROUTE=smsc-out\nLOGPDU=" << (o.logpdu ? 1 : 0)
      << "\n";
  if (o.csm) cfg << "CSM=1\n";
  lines(o.in_keys);
  cfg << ">\n\nCONNECTOR smsc-out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=" << o.out_instances
      << "\nADDRESS=127.0.0.1:2776\nINTERFACEVERSION=34\nWINDOWSIZE=" << o.window
      << "\nMODE=" << o.mode << "\nUSERNAME=kyt\nPASSWORD=kyt-smsc\nLOGPDU=" << (o.logpdu ? 1 : 0)
      << "\n";
  if (o.csm) cfg << "CSM=1\n";
  lines(o.out_keys);
  cfg << ">\n\nCONNECTOR dorv <\nPROTOCOL=DORV\nTYPE=INCOMING\nINSTANCES=2\n"
      << "ADDRESS=127.0.0.1:2777\nUSERS=dorv-users\nROUTE=smsc-out\n>\n";
  cfg << o.extra_sections;
  write_file(file("server.cfg"), cfg.str());
  std::string users;
  for (const auto &[login, password] : o.users) users += login + " " + password + "\n";
  write_file(file("users"), users);
  // Password files are made readable and writable by their owner only. Of the two, just `users` is
  // written here.
  chmod(file("users").c_str(), 0600);
  chmod(file("dorv-users").c_str(), 0600);
}

::testing::AssertionResult SmppRoad::start() {
  // The centre's constructor does not report that its wait for the port ran out, so that shows up
  // here, together with what the script printed.
  if (centre_ && centre_->port() == 0) {
    return ::testing::AssertionFailure() << "the centre printed no port:\n" << centre_->output();
  }
  if (kytd_->start()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "kytd did not start; its log:\n"
                                       << tail(kytd_->log(), 30) << "\nits output:\n"
                                       << tail(kytd_->output(), 30);
}

int SmppRoad::stop() { return kytd_->stop(); }

std::unique_ptr<SmppClient> SmppRoad::client() {
  // A new number for each client gives it an output file of its own, so one client's lines never
  // count for another.
  return std::make_unique<SmppClient>(port(), file("client" + std::to_string(++clients_) + ".out"));
}

const std::string &SmppRoad::password(const std::string &user) const {
  // Static, because the function returns a reference: an unknown user gets this empty string,
  // which outlives the call.
  static const std::string none;
  auto it = options_.users.find(user);
  return it == options_.users.end() ? none : it->second;
}

std::string SmppRoad::pdu_log(const std::string &connector) const {
  return read_file(file("log/pdu." + connector));
}

::testing::AssertionResult SmppRoad::wait_log(const std::string &text, int ms) const {
  if (poll_until([&] { return log().find(text) != std::string::npos; }, ms)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "no '" << text << "' in the log after " << ms << " ms; its end:\n"
         << tail(log());
}

::testing::AssertionResult SmppRoad::wait_pdu_log(const std::string &connector,
                                                  const std::string &text, size_t n, int ms) const {
  // Counts over the whole file, so a caller waiting for further occurrences adds those already
  // there to `n`.
  size_t seen = 0;
  if (poll_until([&] { return (seen = count_text(pdu_log(connector), text)) >= n; }, ms)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << seen << " of " << n << " '" << text << "' in pdu."
                                       << connector << " after " << ms << " ms; its end:\n"
                                       << tail(pdu_log(connector));
}

int SmppRoad::route_status(const std::string &id) {
  // The session is opened on first use and kept for later calls; a dropped one is replaced, and a
  // failed logon is discarded so that the next call tries again.
  if (!dorv_ || !dorv_->connected()) {
    dorv_ = std::make_unique<DorvClient>(dorv_port_);
    const auto on = dorv_->logon("admin", "change-me");
    if (!on || on->retcode() != 0) {
      dorv_.reset();
      return -1;
    }
  }
  // QUERYMESSAGE with ID; the answer's STATUS.
  const auto answer = dorv_->call(DorvFrame{10, {{1, id}}});
  // A refused query and an answer without a status both give -1, like a failed logon.
  if (!answer || answer->retcode() != 0 || !answer->has(61)) return -1;
  return std::atoi(answer->get(61).c_str());
}

long SmppRoad::store_records(const std::string &store) const {
  // LevelDB lets one process at a time open a store, so the count works only while the server does
  // not hold it; otherwise the script fails and the result is -1. With create_if_missing off, an
  // absent store also gives -1 rather than a new, empty one counted as 0.
  const ProcessResult r = run_process({kDebianPython, "-c",
                                       "import plyvel, sys\n"
                                       "db = plyvel.DB(sys.argv[1], create_if_missing=False)\n"
                                       "print(sum(1 for _ in db.iterator(include_value=False)))\n",
                                       file("spool/leveldb/" + store)});
  if (r.status != 0) return -1;
  return std::strtol(r.out.c_str(), nullptr, 10);
}

}  // namespace kyt::test
