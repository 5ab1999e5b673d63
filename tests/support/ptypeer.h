// A Hayes modem on the master side of a pseudo-terminal (support/loopback.h's Pty), for tests of
// modem lines: our side opens the slave as its serial device.
//
// In command mode the modem answers each command line (ended by a carriage return) with what its
// script gives for it and records the commands; it keeps its auto-answer register S0 as those
// commands set it (AT&F and ATZ reset it to 0, S0=n sets it). Once a call is up (a reply of the
// script that holds a CONNECT result, or an incoming call() answered) it hands the line to a
// LinePeer, which then speaks the test line protocol over it, as the remote end would over the
// carrier; hang_up() drops the call: the LinePeer lets go of the line and the modem is back in
// command mode. A pty has no modem-control lines: our side's DTR drop reaches nobody, so a test
// says when the carrier is gone.
//
// One thread serves the line; the public functions may be called from any thread. The modem
// does not own `master`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/timing.h"

namespace kyt::test {

class LinePeer;

class ModemPeer {
 public:
  // The bytes answering one command line (without its carriage return); empty: silence.
  using Script = std::function<std::string(const std::string &command)>;

  // A modem with echo off that answers "AT" and every other command with OK, and the dial
  // command ("ATDT...") with `dial`.
  static Script hayes(const std::string &dial = "\r\nCONNECT 9600\r\n",
                      const std::string &other = "\r\nOK\r\n");

  // `online` (may be NULL: calls then lead nowhere) takes the line while a call is up; it must
  // outlive the modem.
  ModemPeer(int master, Script script, LinePeer *online = nullptr);
  ~ModemPeer();
  ModemPeer(const ModemPeer &) = delete;
  ModemPeer &operator=(const ModemPeer &) = delete;

  // Bytes the modem sends on its own, in any mode.
  void send(const std::string &bytes);
  // An incoming call that rings at most `rings` times: the modem answers it at ring S0 (CONNECT,
  // and the line goes to the LinePeer) when S0 is above 0; with S0 0 it only rings. True when
  // answered.
  bool call(int rings = 1);
  // The call ends: the LinePeer's connection on the line is closed, the modem says `say` and
  // listens for commands again. Nothing when no call is up.
  void hang_up(const std::string &say = "\r\nNO CARRIER\r\n");
  bool online() const;

  // The command lines heard in command mode, in order.
  std::vector<std::string> heard() const;
  // Waits until `n` command lines were heard in all; false when the time ran out.
  bool wait_heard(size_t n, int timeout_ms = kDeadlineMs) const;

 private:
  void run();
  void write_all(const std::string &bytes);
  // REQUIRES: lock_ held.
  void go_online();
  // S0 as the command sets it. REQUIRES: lock_ held.
  void note_registers(const std::string &command);

  const int master_;
  const Script script_;
  LinePeer *const online_peer_;
  mutable std::mutex lock_;  // guards the fields below; held while the thread reads the line
  mutable std::condition_variable changed_;
  bool online_ = false;
  std::string partial_;
  std::vector<std::string> heard_;
  int s0_ = 0;  // auto-answer after this many rings; 0: never
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kyt::test
