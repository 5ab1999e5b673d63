// What plugin.cpp and pluginwork.cpp share: the request's hand-over record, the job list, the
// timing parameters and the steps of calls, starts and stops.
#ifndef KYT_PLUGIN_PLUGINPRIV_H
#define KYT_PLUGIN_PLUGINPRIV_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "plugin/plugin.h"

// Every request is allocated inside one of these: the caller waits on it for the answer, and the
// worker checks through it whether the caller still waits.
struct pluginhandover_s {
  pluginrequest_t req{};
  std::mutex m;
  std::condition_variable cv;
  pluginresponse_t *response = nullptr;  // guarded by m (with req.still_waiting)
  // Copies made when the request was queued (detach); the caller's objects they stand for.
  bool detached = false;
  bool owns_strings = false;
  bool owns_option = false;
  bool holds_qe = false;
  vbuf_t *caller_vbuf = nullptr;
  dlrinfo_t *caller_dlr = nullptr;
  std::string mess;
};

// A plug-in's job list.
struct pluginjobs_s {
  std::mutex m;
  std::condition_variable cv;
  std::deque<pluginrequest_t *> jobs;  // guarded by m
  bool stopped = false;                // guarded by m: no worker will take jobs
};

namespace kyt::plugin {

using Handover = pluginhandover_s;

// Functions 1 to 8: what an HTTP or WUXA plug-in serves until it says otherwise.
constexpr uint64_t kRoadFunctions = 0x1FE;

struct Timing {
  std::atomic<int> job_wait_ms{1000};
  std::atomic<int> reload_check_ms{100};
  std::atomic<int> stop_pause_ms{10};
  std::atomic<int> refresh_wait_ms{45000};
  std::atomic<int> renewal_secs{300};
};
extern Timing timing;
extern std::atomic<int> plugin_timeout;  // PLUGIN_TIMEOUT, seconds (waits of job_wait_ms)

const char *name_of(const http_pluginconfig_t *config);
void detach(Handover *h);
void attach(Handover *h);
dlrinfo_t *dlrinfo_copy(const dlrinfo_t *from, std::string *mess);

int call_via_worker(http_pluginconfig_t *config, pluginrequest_t *request,
                    pluginresponse_t **response);
int call_via_pool(http_pluginconfig_t *config, pluginrequest_t *request,
                  pluginresponse_t **response);
// Starts missing workers numbered below INSTANCES: 0, or -1 when a thread could not be started.
int start_threads(http_pluginconfig_t *config);
// The reload signal; waits for a shared library's workers (bounded, WARNING).
void signal_reload(http_pluginconfig_t *config);
// Stops the plug-in: true when every worker ended (its objects may go).
bool stop_one(http_pluginconfig_t *config);
// Frees the records of the plug-in's ended workers: false when one still runs.
bool forget_threads(http_pluginconfig_t *config);
// Makes the state pool of an HTTP or WUXA plug-in. REQUIRES: the queue's lock held.
void pool_make(http_pluginconfig_t *config);

}  // namespace kyt::plugin

#endif
