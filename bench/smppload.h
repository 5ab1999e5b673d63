// A load client for the SMPP benchmarks, built on Debian's libsmpp34 (an independent PDU codec):
// each session connects to 127.0.0.1, binds as transmitter, submits its share of the messages
// with at most `window` submit_sm outstanding, and unbinds. One thread per session; every
// submit_sm's time from being written to its response being read is kept for the percentiles.
#pragma once

#include <string>
#include <vector>

namespace kyt::bench {

struct SmppLoadResult {
  long answered = 0;   // submit_sm_resp with status 0
  long refused = 0;    // submit_sm_resp with another status
  long errors = 0;     // sessions that failed (connect, bind, a broken stream)
  double seconds = 0;  // from the first submit_sm to the last answer
  double p50_ms = 0;   // submit-to-response latency
  double p99_ms = 0;
};

struct SmppLoadOptions {
  int port = 0;
  int sessions = 4;
  int window = 100;
  long messages = 100000;  // over all sessions
  std::string system_id = "load";
  std::string password = "secret";
};

// Runs the load to the end; the sessions are bound before the clock starts.
SmppLoadResult smpp_load_run(const SmppLoadOptions &options);

}  // namespace kyt::bench
