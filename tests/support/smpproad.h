// The SMPP road through a real kytd: a client binds to the incoming connector "smpp-in", kytd
// routes what it submits to the outgoing connector "smsc-out", which submits it to a message
// centre; the centre's receipts travel back to the client.
//
//   kyt::test::SmppRoad road;                          // centre started, installation written
//   ASSERT_TRUE(road.start());                          // kytd --fg, "kytd started"
//   auto alice = road.client();                         // the npm client, steps run as written
//   ASSERT_EQ(alice->bind("a", "alice", road.password("alice")), 0);
//   alice->submit_many("a", 10, R"({"source_addr":"111","destination_addr":"222",)"
//                               R"("registered_delivery":1,"short_message":"text {n}"})");
//   ASSERT_TRUE(alice->wait_count("pdu", "deliver_sm", 10));
//   ASSERT_TRUE(road.centre()->wait_count("rx", "deliver_sm_resp", 10));
//   EXPECT_EQ(road.stop(), 0);
//
// The peers are the npm `smpp` scripts tests/support/smpp-centre.js and smpp-client.js, run with
// node; the test reads what they printed as PduLines. Every wait has a deadline and fails with what
// was seen, never a fixed sleep. The installation directory is the process fixture's (own
// directory, loopback ports, IPC namespace): smpp-in with USERS (alice, bob), ROUTE smsc-out and
// LOGPDU; smsc-out with MODE TRX and the window; a DORV connector "dorv" (admin) for queries;
// LevelDB stores with PERSISTFILES and PERSISTDLRS. The road is not thread-safe: one test thread
// drives it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/dorvclient.h"
#include "support/kytdfixture.h"
#include "support/pduline.h"
#include "support/process.h"
#include "support/timing.h"

namespace kyt::test {

struct SmppRoadOptions {
  // Arguments of the npm centre (key=value, see smpp-centre.js). Receipts with the TLVs and the
  // true id in their text by default.
  // Its ids count from a base far from kytd's own, so that one taken for the other shows.
  std::vector<std::string> centre_args = {"receipts=1", "receipt_tlv=2", "id_base=7000000"};
  // With a non-zero port no npm centre is started: smsc-out connects there (the libsmpp34 sink).
  int centre_port = 0;
  // CSM on both connectors.
  bool csm = false;
  // PERSISTFILES and PERSISTDLRS.
  bool persist = true;
  // LOGPDU on both connectors.
  bool logpdu = true;
  int in_instances = 4;
  int out_instances = 2;
  int window = 10;
  std::string mode = "TRX";
  // The users of smpp-in, login -> password.
  std::map<std::string, std::string> users = {{"alice", "alice-secret"}, {"bob", "bob-secret"}};
  // Further lines (KEY=value) of the general part, of smpp-in and of smsc-out.
  std::vector<std::string> general_keys, in_keys, out_keys;
  // Further sections appended to server.cfg as they stand.
  std::string extra_sections;
  // The process fixture's environment and deadlines.
  std::map<std::string, std::string> env;
  int start_ms = kDeadlineMs;
  int stop_ms = kDeadlineMs;
};

// A node peer running beside the test, its standard input a pipe and its output a file.
class SmppPeer {
 public:
  SmppPeer(const std::vector<std::string> &argv, const std::string &output_path);
  virtual ~SmppPeer();
  SmppPeer(const SmppPeer &) = delete;
  SmppPeer &operator=(const SmppPeer &) = delete;

  std::string output() const;
  std::vector<PduLine> lines(const std::string &kind = "", const std::string &command = "",
                             const std::string &conn = "") const;
  size_t count(const std::string &kind, const std::string &command,
               const std::string &conn = "") const;
  // Waits up to `ms` until at least `n` such lines were printed; else fails with the count and
  // the end of the output.
  ::testing::AssertionResult wait_count(const std::string &kind, const std::string &command,
                                        size_t n, int ms = kDeadlineMs,
                                        const std::string &conn = "") const;
  // Waits up to `ms` until the output holds `text`.
  ::testing::AssertionResult wait_output(const std::string &text, int ms = kDeadlineMs) const;
  void write_input(const std::string &text);
  // The exit status once it ended within `ms`, else -1.
  int wait_exit(int ms);

 protected:
  std::unique_ptr<BackgroundProcess> proc_;
};

// The message centre (smpp-centre.js) on 127.0.0.1, port 0.
class SmppCentre : public SmppPeer {
 public:
  SmppCentre(const std::vector<std::string> &args, const std::string &output_path);
  // The port it printed (0 when it did not within a few seconds).
  int port() const { return port_; }
  // A command on its standard input: "unbind", "pdu <command> <seq>", "quit".
  void command(const std::string &cmd) { write_input(cmd + "\n"); }

 private:
  int port_ = 0;
};

// The client (smpp-client.js live): each step runs once written, one after the other.
class SmppClient : public SmppPeer {
 public:
  SmppClient(int port, const std::string &output_path);
  // Writes one step (a JSON object) and returns its number (from 1).
  int step(const std::string &json);
  // Waits up to `ms` until step `k` has finished.
  ::testing::AssertionResult wait_step(int k, int ms = kDeadlineMs) const;
  // Connects connection `conn` and binds it (bind_transceiver, bind_receiver, bind_transmitter)
  // as `user`: the bind's status, -1 when there was no answer or no connection.
  int bind(const std::string &conn, const std::string &user, const std::string &password,
           const std::string &command = "bind_transceiver", int ms = kDeadlineMs);
  // Sends `n` copies of submit_sm (or `command`) with `params` (a JSON object whose texts may hold
  // "{n}", the copy's number from `first`) and waits up to `ms` for every answer: the answers
  // printed by this step.
  std::vector<PduLine> submit_many(const std::string &conn, int n, const std::string &params,
                                   int first = 0, int ms = kDeadlineMs,
                                   const std::string &command = "submit_sm");
  // One request and its answer ("noanswer" line when none came within `ms`).
  PduLine request(const std::string &conn, const std::string &command, const std::string &params,
                  int ms = kDeadlineMs);
  // Ends the connection without unbinding.
  void close(const std::string &conn);

 private:
  int port_;
  int steps_ = 0;
};

// A JSON string literal of `text`.
std::string json_text(const std::string &text);

class SmppRoad {
 public:
  explicit SmppRoad(SmppRoadOptions options = {});
  ~SmppRoad();
  SmppRoad(const SmppRoad &) = delete;
  SmppRoad &operator=(const SmppRoad &) = delete;

  const SmppRoadOptions &options() const { return options_; }
  Kytd &kytd() { return *kytd_; }
  // The npm centre; NULL with an outside centre.
  SmppCentre *centre() { return centre_.get(); }
  // The ports of smpp-in (clients bind there) and of the DORV connector.
  int port() const { return kytd_->port("smpp-in"); }
  int dorv_port() const { return dorv_port_; }
  // A file of the installation directory.
  std::string file(const std::string &name) const { return kytd_->file(name); }

  // Starts kytd ("--fg") and waits for "kytd started"; fails with its log and output.
  ::testing::AssertionResult start();
  // "kytd --stop": the server's exit status.
  int stop();
  // A new client program connecting to smpp-in.
  std::unique_ptr<SmppClient> client();
  const std::string &password(const std::string &user) const;

  // The general log and the PDU log of a connector (log/pdu.<name>).
  std::string log() const { return kytd_->log(); }
  std::string pdu_log(const std::string &connector) const;
  // Waits up to `ms` until the general log holds `text`, or until the PDU log of `connector` holds
  // `text` `n` times.
  ::testing::AssertionResult wait_log(const std::string &text, int ms = kDeadlineMs) const;
  ::testing::AssertionResult wait_pdu_log(const std::string &connector, const std::string &text,
                                          size_t n, int ms = kDeadlineMs) const;

  // The route log's status of a message (DORV_STATUS_*: 1 delivered, 3 failed ...) as the DORV
  // connector's query answers it to the administrator; -1 without an answer or a status.
  int route_status(const std::string &id);
  // The records of a LevelDB store under spool/leveldb ("qe" queued entries, "dlr" report
  // records), counted by Python's plyvel while kytd is stopped; -1 when it could not be read.
  long store_records(const std::string &store) const;

 private:
  void write_installation();

  SmppRoadOptions options_;
  std::unique_ptr<TempDir> peers_dir_;
  std::unique_ptr<SmppCentre> centre_;
  std::unique_ptr<Kytd> kytd_;
  int dorv_port_ = 0;
  int clients_ = 0;
  std::unique_ptr<DorvClient> dorv_;
};

// Occurrences of `needle` in `haystack`.
size_t count_text(const std::string &haystack, const std::string &needle);

}  // namespace kyt::test
