// Plug-in worker threads, state pools, the reload signal and the stop (see plugin.h).
#include <chrono>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectortype.h"
#include "connector/qstats.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/pool.h"
#include "foundation/threadtype.h"
#include "foundation/xtime.h"
#include "plugin/pluginpriv.h"
#include "plugin/wuxa.h"

using kyt::plugin::Handover;
using kyt::plugin::name_of;
using kyt::plugin::timing;

namespace {

// Records of every worker ever started, until plugin_shutdown frees the ended ones: a stop may
// give up on a worker stuck in a plug-in, whose record must stay valid.
struct Graveyard {
  // Held on its own while start_threads adds a record; forget_threads takes it before a record's
  // own `lock`.
  std::mutex m;
  std::vector<pluginthread_t *> threads;  // guarded by m
};

Graveyard &graveyard() {
  static Graveyard *g = new Graveyard;  // never destroyed: workers may outlive static destructors
  return *g;
}

plugin_script_t http_script = nullptr;  // set by tests before calls run

time_t mono_secs() { return get_timing_secs(nullptr); }

// The caller's side of one call: mutex, condition variable and answer slot. The request is reached
// back through it as `h->req`, so neither is touched once the request has been freed.
Handover *handover_of(pluginrequest_t *r) { return static_cast<Handover *>(r->responseq); }

// The zeroed record starts with no flags, no `cc` and a NULL `threadlocal`, which renew_state
// reads as "nothing to stop yet".
pluginthread_t *thread_create(http_pluginconfig_t *config, int instance) {
  auto t = static_cast<pluginthread_t *>(ovk_calloc(1, sizeof(pluginthread_t)));
  t->state = OVKTHREADSTATE_IDLE;
  t->instance = instance;
  t->lock = mutex_create();
  t->config = config;
  return t;
}

// Releases the lock and the record alone: `threadlocal` must have gone through the plug-in's stop
// function before, as plugin_work and pool_state_destroy do.
void thread_free(pluginthread_t *t) {
  mutex_destroy(t->lock);
  ovk_free(t);
}

// Entry points read under the plug-in's lock: a reload may change them.
struct StateFuncs {
  plugin_createthreadconfigfunc_t start;
  plugin_destroyconfigfunc_t stop;
  void *object;
};

// Copies the pointers out, so that callers run the plug-in's start and stop code after the lock is
// released.
StateFuncs state_funcs(http_pluginconfig_t *config) {
  kyt::MutexLock g(config->lock);
  const pluginq_t *q = config->queue;
  return {q->thread_start, q->thread_stop, q->config};
}

// Ends the old state before making the new one, so a record holds at most one. Workers pass the
// plug-in's object to the start function, pooled states pass NULL. Without a start function
// `threadlocal` becomes NULL, which also keeps a later stop from running.
void renew_state(pluginthread_t *t, bool with_object) {
  const StateFuncs f = state_funcs(t->config);
  if (f.stop && t->threadlocal) f.stop(t->threadlocal);
  t->threadlocal = f.start ? f.start(with_object ? f.object : nullptr, t->config) : nullptr;
}

// Runs one call on a worker or pooled state; the response is the caller's.
pluginresponse_t *make_call(pluginthread_t *t, pluginrequest_t *r) {
  http_pluginconfig_t *config = t->config;
  if (log_get_xloglevel() >= XLOG_DEBUG2) {
    xlog(XLOG_DEBUG2,
         "%s: %s Got plugin call on queue %s/%d, function %d in lang %d, cc state %d flags "
         "0x%02x\n",
         "plugin_make_call", r->cc && r->cc->nameno ? r->cc->nameno : "", name_of(config),
         t->instance, r->function, static_cast<int>(config->lang),
         r->cc ? static_cast<int>(cc_getstate(r->cc)) : 0, r->cc ? cc_getflags(r->cc) : 0);
  }
  pluginresponse_t *resp = pluginresponse_create();
  switch (config->lang) {
    case HTTP_PLUGIN_LANG_C:
      plugin_make_call_c(t, r, resp);
      break;
    case HTTP_PLUGIN_LANG_HTTP:
      http_plugin_call(t, r, resp);
      break;
    case HTTP_PLUGIN_LANG_WUXA:
      wuxa_plugin_call(t, r, resp);
      break;
    // A plug-in without a known kind gets the fresh response back unchanged.
    default:
      break;
  }
  return resp;
}

// after_reload on a worker or pooled state, its answer dropped.
void run_after_reload(pluginthread_t *t) {
  // This request goes straight to make_call, past the job list: nobody waits on it, so hand_over
  // plays no part and both objects are freed here.
  pluginrequest_t *r = pluginrequest_create();
  r->function = PLUGIN_AFTER_RELOAD;
  pluginresponse_free(make_call(t, r));
  pluginrequest_free(r);
}

// Gives the answer to a waiting caller, or frees request and answer when the caller is gone.
void hand_over(pluginrequest_t *r, pluginresponse_t *resp, const char *name) {
  Handover *h = handover_of(r);
  {
    std::lock_guard g(h->m);
    // Tested under the same mutex under which call_via_worker clears `still_waiting` and takes the
    // answer. So exactly one side ends up owning request and response, even when the time-out and
    // the answer coincide.
    if (r->still_waiting) {
      h->response = resp;
      // Signalled with the mutex still held: once it is released, the caller may take the answer
      // and free the request, and the condition variable must not be used after that.
      h->cv.notify_one();
      return;  // the request is the caller's again
    }
  }
  xlog(XLOG_INFO, "%s: caller timedout, destroying the request and response objects\n", name);
  pluginresponse_free(resp);
  pluginrequest_free(r);
}

// True when the caller stopped waiting before the job ran; the job is freed then.
bool abandoned(pluginrequest_t *r, const char *name) {
  Handover *h = handover_of(r);
  {
    std::lock_guard g(h->m);
    // Spares the plug-in a call whose answer nobody wants. The caller can still give up after this
    // test, which is why hand_over tests again.
    if (r->still_waiting) return false;
  }
  xlog(XLOG_INFO, "%s: caller timedout, destroying the request and response objects\n", name);
  pluginrequest_free(r);
  return true;
}

// Takes the oldest job, or gives NULL after a time-out, an early wake-up or a stop. NULL is no
// error: plugin_work goes round again and looks at its flags.
pluginrequest_t *take_job(pluginjobs_s *jobs, const pluginthread_t *t) {
  std::unique_lock g(jobs->m);
  if (jobs->jobs.empty()) {
    // A stop or a reload signal wakes every worker (notify_all): it then loops to look.
    jobs->cv.wait_for(g, std::chrono::milliseconds(timing.job_wait_ms.load()));
    (void)t;
  }
  // Once the list is stopped nothing is taken from it; drain_if_no_instances answers what was
  // waiting.
  if (jobs->jobs.empty() || jobs->stopped) return nullptr;
  pluginrequest_t *r = jobs->jobs.front();
  jobs->jobs.pop_front();
  return r;
}

// A worker that has done its checks but does not wait yet misses this signal. It notices the
// change when its wait runs out, after about job_wait_ms.
void wake_workers(pluginq_t *q) {
  std::lock_guard g(q->queue->m);
  q->queue->cv.notify_all();
}

// Body of a worker. Each round looks, in this order, for a stop request, a surplus instance number
// and a pending reload, and only then takes one job; so a stop or reload set during a call takes
// effect before the next job. On the way out the thread state is stopped first, then the record
// leaves the list, then it turns DEAD.
int plugin_work(void *ptr, ovkthread_t *) {
  auto t = static_cast<pluginthread_t *>(ptr);
  http_pluginconfig_t *config = t->config;
  pluginq_t *q = config->queue;
  std::string name;
  {
    kyt::MutexLock g(q->lock);
    name = q->name;
  }
  renew_state(t, true);
  t->started = mono_secs();
  for (;;) {
    // The queue's lock comes before the thread's, the order that signal_reload and stop_one use
    // too; the reverse could deadlock with them.
    mutex_lock(q->lock);
    const int instances = q->instances;
    mutex_lock(t->lock);
    if (t->state & OVKTHREAD_STOP_REQUEST) {
      mutex_unlock(t->lock);
      mutex_unlock(q->lock);
      break;
    }
    // Instance numbers count from 0: when INSTANCES falls from 4 to 2, workers 2 and 3 leave and 0
    // and 1 stay.
    if (t->instance >= instances) {
      mutex_unlock(t->lock);
      mutex_unlock(q->lock);
      xlog(XLOG_INFO, "%s: Plugin %s only wants %d instances, so instance %d exits\n", __func__,
           name.c_str(), instances, t->instance);
      break;
    }
    if (t->flags & PLUGINTHREAD_RELOAD) {
      // One bit replaces the other in a single step under the lock. Were both clear for a moment,
      // signal_reload would take the worker for finished while after_reload is still to run.
      t->flags = (t->flags & ~PLUGINTHREAD_RELOAD) | PLUGINTHREAD_RELOADING;
      mutex_unlock(t->lock);
      mutex_unlock(q->lock);
      xlog(XLOG_DEBUG, "%s: Plugin %s instance %d reloads\n", __func__, name.c_str(), t->instance);
      run_after_reload(t);
      kyt::MutexLock g(t->lock);
      t->flags &= ~PLUGINTHREAD_RELOADING;
      continue;
    }
    mutex_unlock(t->lock);
    mutex_unlock(q->lock);
    pluginrequest_t *r = take_job(q->queue, t);
    if (!r || abandoned(r, __func__)) continue;
    {
      kyt::MutexLock g(t->lock);
      t->cc = r->cc;
    }
    pluginresponse_t *resp = make_call(t, r);
    {
      kyt::MutexLock g(t->lock);
      // Cleared before the answer is handed over, because the caller may go on with its instance
      // as soon as it has the answer.
      t->cc = nullptr;
    }
    hand_over(r, resp, __func__);
    const time_t now = mono_secs();
    qstats_inc(config->qstats, now);
    // Checked only after a job: an idle worker keeps its state.
    if (now - t->started > timing.renewal_secs.load() + t->instance) {
      renew_state(t, true);
      t->started = now;
    }
  }
  const StateFuncs f = state_funcs(config);
  if (f.stop && t->threadlocal) f.stop(t->threadlocal);
  t->threadlocal = nullptr;
  {
    kyt::MutexLock g(q->lock);
    // The list does not own the record; it stays in the graveyard until forget_threads frees it.
    pbuf_remove2(q->threads, t, PBUF_NOFREE);
  }
  // The last touch of the plug-in's objects: a stop waits for DEAD before freeing them.
  kyt::MutexLock g(t->lock);
  // A plain assignment, which also drops the stop-request bit: forget_threads compares the whole
  // value with DEAD.
  t->state = OVKTHREADSTATE_DEAD;
  return 1;
}

// The state pool's maker and destroyer.
resource_t pool_state_create(void *arg) {
  auto config = static_cast<http_pluginconfig_t *>(arg);
  pluginthread_t *t = thread_create(config, 0);
  // Pooled states are not entered in the graveyard; pool_state_destroy frees them.
  renew_state(t, false);
  return t;
}

void pool_state_destroy(resource_t r) {
  auto t = static_cast<pluginthread_t *>(r);
  const StateFuncs f = state_funcs(t->config);
  if (f.stop && t->threadlocal) f.stop(t->threadlocal);
  thread_free(t);
}

// The reload signal on one pooled state, now or when it comes back to the pool.
void pool_state_reload(void *item, void *) {
  auto t = static_cast<pluginthread_t *>(item);
  // The thread state is renewed right here; the flag leaves after_reload to the next call that
  // fetches this state (call_via_pool).
  t->flags |= PLUGINTHREAD_RELOAD;
  renew_state(t, false);
}

// Answers a job that no worker will run: 17 to a waiting caller.
void answer_stopped(pluginrequest_t *r) {
  pluginresponse_t *resp = pluginresponse_create();
  // If the caller has given up meanwhile, hand_over frees both objects instead.
  resp->result = 17;
  hand_over(r, resp, "plugin_stop_all");
}

// With INSTANCES 0 no worker takes jobs: those waiting are answered 17 now, later ones at once.
// Otherwise jobs are taken again.
void drain_if_no_instances(pluginq_t *q) {
  int instances;
  {
    kyt::MutexLock g(q->lock);
    instances = q->instances;
  }
  std::deque<pluginrequest_t *> left;
  {
    std::lock_guard g(q->queue->m);
    // The mark and the emptying happen under one hold of the list's mutex. call_via_worker adds a
    // job only under that mutex and while the mark is clear, so no job can slip in behind the swap
    // and wait for a worker that will not come.
    q->queue->stopped = instances <= 0;
    if (q->queue->stopped) left.swap(q->queue->jobs);
    q->queue->cv.notify_all();
  }
  // Answered from the local list, so the job list's mutex is not held while each caller's own
  // mutex is taken.
  for (pluginrequest_t *r : left) answer_stopped(r);
}

}  // namespace

namespace kyt::plugin {

// Queues the request for a worker and waits for the answer. The request is used up on every path:
// freed here, or left to the worker after a time-out. `*response` is set only when an answer came;
// it stays untouched when 17 is returned for a stopped queue or a time-out.
int call_via_worker(http_pluginconfig_t *config, pluginrequest_t *request,
                    pluginresponse_t **response) {
  pluginq_t *q = config->queue;
  Handover *h = handover_of(request);
  // Counts waits of job_wait_ms, not seconds as such: 900 with job_wait_ms 1000 makes 900 seconds,
  // with 10 it makes 9. At 0 or below the loop is skipped and the call gives up at once unless the
  // answer is already there.
  const int timeout = plugin_timeout.load();
  const char *who = request->cc && request->cc->nameno ? request->cc->nameno : "";
  // Copied now, because the time-out message needs it when the worker may already have freed the
  // request.
  const int function = request->function;
  xlog(XLOG_DEBUG2,
       "%s: %s send request at %p to the worker for queue at %p, waiting %d seconds on %p\n",
       "plugin_call_via_worker", who, static_cast<void *>(request), static_cast<void *>(q), timeout,
       static_cast<void *>(h));
  // Must come before the push, after which a worker may use the request at any moment. attach is
  // its counterpart once the answer is in; after a time-out it is not called, as the request is no
  // longer the caller's.
  detach(h);
  {
    std::lock_guard g(q->queue->m);
    if (!q->queue->stopped) {
      q->queue->jobs.push_back(request);
      // NULL marks the request as queued. `h` stays usable, since the worker does not free the
      // request while `still_waiting` is set.
      request = nullptr;
    }
  }
  if (!request) q->queue->cv.notify_one();  // the list outlives its plug-in's callers
  if (request) {                            // stopped: no worker will take it
    pluginrequest_free(request);
    return 17;
  }
  pluginresponse_t *resp = nullptr;
  {
    std::unique_lock g(h->m);
    const auto wait = std::chrono::milliseconds(timing.job_wait_ms.load());
    for (int attempt = 1; attempt <= timeout && !h->response; attempt++) {
      // The predicate covers an answer that came before the wait began as well as wake-ups without
      // an answer.
      if (h->cv.wait_for(g, wait, [h] { return h->response != nullptr; })) {
        xlog(XLOG_DEBUG,
             "%s: %s got response at %p to the worker for queue at %p on attempt %d of %d\n",
             "plugin_call_via_worker", who, static_cast<void *>(h->response),
             static_cast<void *>(q), attempt, timeout);
      }
    }
    // From here on a late worker frees request and answer itself. When no answer was there, `h`
    // must not be touched after this block.
    h->req.still_waiting = 0;
    resp = h->response;
    h->response = nullptr;
  }
  if (!resp) {
    xlog(XLOG_ERROR, "%s: %s%sFilter %s function %d didn't return properly!\n",
         "plugin_call_via_worker", who, *who ? " " : "", name_of(config), function);
    logserver_flush();
    return 17;  // the request is the worker's now
  }
  attach(h);
  // Read before the response is passed on or freed.
  const int rc = resp->result;
  xlog(XLOG_DEBUG2, "%s: %s Filter %s function %d returned %d\n", "plugin_call_via_worker", who,
       name_of(config), function, rc);
  pluginrequest_free(&h->req);
  if (response) {
    *response = resp;
  } else {
    pluginresponse_free(resp);
  }
  return rc;
}

// Runs the call on the caller's own thread with a state borrowed from the pool, so plugin_timeout
// does not bound it. The request is freed on every path. Gives 17 when no state can be had and 0
// when the plug-in lacks the function; `*response` is left untouched in both cases.
int call_via_pool(http_pluginconfig_t *config, pluginrequest_t *request,
                  pluginresponse_t **response) {
  pool_t *pool = config->queue->thread_pool;
  auto t = static_cast<pluginthread_t *>(pool_fetch(pool));
  if (!t) {
    pluginrequest_free(request);
    return 17;
  }
  if (!pluginconfig_have(config, request->function)) {
    pool_release(pool, t);
    pluginrequest_free(request);
    return 0;
  }
  if (t->flags & PLUGINTHREAD_RELOAD) {
    // Cleared before the run, so that one signal leads to one after_reload, and before the
    // caller's request is served, which thus meets a reloaded plug-in.
    t->flags &= ~PLUGINTHREAD_RELOAD;
    t->cc = nullptr;
    if (pluginconfig_have(config, PLUGIN_AFTER_RELOAD)) run_after_reload(t);
  }
  t->cc = request->cc;
  pluginresponse_t *resp = make_call(t, request);
  // Cleared before the release, so that the state does not go back to the pool pointing to this
  // caller's instance.
  t->cc = nullptr;
  pool_release(pool, t);
  const int rc = resp->result;
  qstats_inc(config->qstats, mono_secs());
  pluginrequest_free(request);
  if (response) {
    *response = resp;
  } else {
    pluginresponse_free(resp);
  }
  return rc;
}

// Brings the workers in line with INSTANCES, and can run again after that number changes: free
// instance numbers get a worker, surplus workers are woken to leave by themselves. Returns 0, or
// -1 as soon as one thread cannot be started; the workers started before it keep running.
int start_threads(http_pluginconfig_t *config) {
  pluginq_t *q = config->queue;
  std::vector<int> missing;
  bool need_config = false;
  {
    kyt::MutexLock g(q->lock);
    const int n = pbuf_size(q->threads);
    if (n > q->instances) {
      xlog(XLOG_INFO, "%s: Plugin %s has %d threads, shutting down %d ones.\n",
           "plugin_start_threads", q->name, n, n - q->instances);
    }
    // Looks for gaps, not just for a count: with INSTANCES 4 and workers 0 and 2 alive, 1 and 3
    // are started.
    std::vector<bool> have(q->instances > 0 ? q->instances : 0, false);
    for (int i = 0; i < n; i++) {
      auto t = static_cast<pluginthread_t *>(pbuf_getat(q->threads, i));
      if (t->instance < q->instances) have[t->instance] = true;
    }
    for (int i = 0; i < q->instances; i++) {
      if (!have[i]) missing.push_back(i);
    }
    // The object is made once for all workers and made anew after stop_one has cleared the mark.
    need_config = !missing.empty() && !q->config_made;
  }
  // Also opens a list that an earlier stop closed; without it new workers would take no jobs and
  // callers would get 17.
  drain_if_no_instances(q);
  if (missing.empty()) {
    wake_workers(q);  // surplus workers notice at once
    return 0;
  }
  if (need_config) {
    plugin_createconfigfunc_t create;
    {
      kyt::MutexLock g(config->lock);
      create = q->create_config;
    }
    // Made before the first worker starts, because plugin_work passes it to thread_start straight
    // away. It runs without the lock, as it is the plug-in's own code.
    void *object = create ? create(q->name, config->configstr) : nullptr;
    kyt::MutexLock g(config->lock);
    q->config = object;
    q->config_made = 1;
  }
  for (int instance : missing) {
    pluginthread_t *t = thread_create(config, instance);
    t->flags |= PLUGINTHREAD_RELOAD | PLUGINTHREAD_NEW;  // after_reload before the first job
    {
      std::lock_guard g(graveyard().m);
      graveyard().threads.push_back(t);
    }
    {
      kyt::MutexLock g(q->lock);
      // Listed before the thread exists, since a worker takes itself off the list when it ends.
      // One that ended at once would otherwise leave a stale entry behind.
      pbuf_append(q->threads, t);
    }
    if (ovkthread_create(plugin_work, t) != 0) {
      xlog(XLOG_ERROR, "%s: Plugin %s can't start worker %d\n", "plugin_start_threads", q->name,
           instance);
      {
        kyt::MutexLock g(q->lock);
        pbuf_remove2(q->threads, t, PBUF_NOFREE);
      }
      kyt::MutexLock g(t->lock);
      // No thread will ever set this, and without it forget_threads would take the record for a
      // running worker.
      t->state = OVKTHREADSTATE_DEAD;
      return -1;
    }
  }
  return 0;
}

// Tells a plug-in's workers or pooled states to run after_reload. For workers it also waits, for
// about refresh_wait_ms at most; a worker that is still busy then is logged and is no failure.
void signal_reload(http_pluginconfig_t *config) {
  pluginq_t *q = config->queue;
  http_plugin_lang_t lang;
  {
    kyt::MutexLock g(config->lock);
    lang = config->lang;
    if (lang == HTTP_PLUGIN_LANG_HTTP) config->functions = kRoadFunctions;
  }
  if (lang == HTTP_PLUGIN_LANG_HTTP || lang == HTTP_PLUGIN_LANG_WUXA) {
    pool_signal(q->thread_pool, pool_state_reload, nullptr);
    return;
  }
  std::string name;
  {
    kyt::MutexLock g(q->lock);
    name = q->name;
    for (int i = 0; i < pbuf_size(q->threads); i++) {
      auto t = static_cast<pluginthread_t *>(pbuf_getat(q->threads, i));
      if (t->instance >= q->instances) continue;
      kyt::MutexLock tg(t->lock);
      // Such a worker got its reload mark at the start and may have run after_reload already, so a
      // second mark would run it twice. Clearing the bit lets the next signal count.
      if (t->flags & PLUGINTHREAD_NEW) {
        t->flags &= ~PLUGINTHREAD_NEW;
      } else {
        t->flags |= PLUGINTHREAD_RELOAD;
      }
    }
  }
  xlog(XLOG_DEBUG, "%s: queue %s waiting for completion\n", "plugin_signal_reload", name.c_str());
  wake_workers(q);
  const int step = timing.reload_check_ms.load() > 0 ? timing.reload_check_ms.load() : 1;
  // One check more than there are pauses: 1000 ms in steps of 50 gives 21 checks with 20 pauses
  // between them. The step is kept at 1 or more to avoid a division by zero.
  const int checks = timing.refresh_wait_ms.load() / step + 1;
  std::string busy;
  for (int i = 0; i < checks; i++) {
    busy.clear();
    {
      // Released before the pause below: workers need this lock in every round to get to their
      // reload.
      kyt::MutexLock g(q->lock);
      for (int k = 0; k < pbuf_size(q->threads); k++) {
        auto t = static_cast<pluginthread_t *>(pbuf_getat(q->threads, k));
        if (t->instance >= q->instances) continue;
        kyt::MutexLock tg(t->lock);
        if (t->flags & (PLUGINTHREAD_RELOAD | PLUGINTHREAD_RELOADING)) {
          busy += busy.empty() ? "" : ", ";
          busy += std::to_string(t->instance);
        }
      }
    }
    if (busy.empty()) {
      xlog(XLOG_DEBUG, "%s: queue %s done\n", "plugin_signal_reload", name.c_str());
      return;
    }
    if (i + 1 < checks) xpause(step);
  }
  // They keep the flag and run after_reload before their next job.
  xlog(XLOG_WARNING, "%s: queue %s: workers %s still busy, they reload after their current job\n",
       "plugin_signal_reload", name.c_str(), busy.c_str());
}

// Stops one plug-in and returns whether all its workers ended; on false its objects must stay, as
// a worker may still use them. Pooled kinds just have their pool cleared and give true.
bool stop_one(http_pluginconfig_t *config) {
  pluginq_t *q = config->queue;
  http_plugin_lang_t lang;
  {
    kyt::MutexLock g(config->lock);
    lang = config->lang;
  }
  bool all_ended = true;
  if (lang == HTTP_PLUGIN_LANG_HTTP || lang == HTTP_PLUGIN_LANG_WUXA) {
    pool_clear(q->thread_pool);
  } else {
    std::vector<pluginthread_t *> workers;
    {
      kyt::MutexLock g(q->lock);
      // Must precede drain_if_no_instances, which closes the job list only when it reads 0 here.
      __atomic_store_n(&q->instances, 0, __ATOMIC_RELAXED);
      for (int i = 0; i < pbuf_size(q->threads); i++) {
        auto t = static_cast<pluginthread_t *>(pbuf_getat(q->threads, i));
        // Copied because workers take themselves off the list while they end. The records stay
        // valid through the graveyard.
        workers.push_back(t);
        kyt::MutexLock tg(t->lock);
        t->state |= OVKTHREAD_STOP_REQUEST;
      }
    }
    drain_if_no_instances(q);
    xpause(timing.stop_pause_ms.load());
    for (pluginthread_t *t : workers) {
      // A worker that does not end in time is noted, and the wait goes on with the next one.
      if (thread_wait_for_one2(t->lock, &t->state, 100, timing.reload_check_ms.load()) != 0) {
        all_ended = false;
      }
      int remaining;
      {
        kyt::MutexLock g(q->lock);
        remaining = pbuf_size(q->threads);
      }
      if (remaining > 0) {
        xpause(timing.stop_pause_ms.load());
        xlog(XLOG_INFO, "%s: Waiting for %d more threads for plugin %s\n", "plugin_stop_all",
             remaining, q->name);
      }
    }
    if (!all_ended) {
      xlog(XLOG_ERROR, "%s: plugin %s: a worker did not end, its configuration is kept\n",
           "plugin_stop_all", q->name);
    } else {
      plugin_destroyconfigfunc_t destroy;
      void *object;
      bool made;
      {
        kyt::MutexLock g(config->lock);
        destroy = q->destroy_config;
        object = q->config;
        made = q->config_made;
        // Object and mark are cleared together, so a second stop does not destroy it again and a
        // later start makes a new one.
        q->config = nullptr;
        q->config_made = 0;
      }
      // Decided by the mark, not by the pointer: a create_config that returned NULL is still
      // matched by its destroy_config.
      if (made && destroy) destroy(object);
    }
  }
  xlog(XLOG_INFO, "%s: Plugin queue %s stopped\n", "plugin_stop_all", q->name);
  return all_ended;
}

// Frees the records of this plug-in's ended workers and leaves those of other plug-ins alone.
// False means that a worker is still running; its record is kept and still points to `config`.
bool forget_threads(http_pluginconfig_t *config) {
  Graveyard &gy = graveyard();
  std::lock_guard g(gy.m);
  bool all = true;
  std::erase_if(gy.threads, [&](pluginthread_t *t) {
    if (t->config != config) return false;
    int state;
    {
      kyt::MutexLock tg(t->lock);
      state = t->state;
    }
    if (state != OVKTHREADSTATE_DEAD) {
      all = false;
      return false;
    }
    // The block above has released the record's lock, which is destroyed here.
    thread_free(t);
    return true;
  });
  return all;
}

// The pool takes its size from INSTANCES at this moment and hands `config` to pool_state_create.
void pool_make(http_pluginconfig_t *config) {
  pluginq_t *q = config->queue;
  q->thread_pool =
      pool_create(nullptr, q->instances, pool_state_create, config, pool_state_destroy);
}

}  // namespace kyt::plugin

extern "C" {

int plugins_start(struct dynconf3_s *conf) {
  kyt::plugin::plugin_timeout.store(
      static_cast<int>(dynconf3_get_long_value(conf, CONF_PLUGIN_TIMEOUT, 900)));
  // Collected first, so that starting workers and waiting for reloads happen after plugin_foreach
  // has returned.
  std::vector<http_pluginconfig_t *> all;
  plugin_foreach(
      [](http_pluginconfig_t *p, void *arg) {
        static_cast<std::vector<http_pluginconfig_t *> *>(arg)->push_back(p);
      },
      &all);
  int rc = 0;
  for (http_pluginconfig_t *p : all) {
    bool library;
    {
      kyt::MutexLock g(p->lock);
      library = p->lang == HTTP_PLUGIN_LANG_C;
    }
    // A plug-in that fails to start turns the result into -1 but does not keep the others from
    // starting.
    if (library && kyt::plugin::start_threads(p) != 0) rc = -1;
  }
  // For workers just started this only clears their NEW mark and waits for their first
  // after_reload.
  for (http_pluginconfig_t *p : all) kyt::plugin::signal_reload(p);
  return rc;
}

// Returns 1 when the entry point was called, whatever it answered, and 0 for a missing argument, a
// library that is not ready or a function it lacks; the response is then left as it was.
int plugin_make_call_c(pluginthread_t *worker, pluginrequest_t *request,
                       pluginresponse_t *response) {
  if (!worker || !request || !response) return 0;
  http_pluginconfig_t *config = worker->config;
  pluginq_t *q = config->queue;
  const int function = request->function;
  plugin_func_t func = nullptr;
  void *object = nullptr;
  int offset = 0;
  {
    kyt::MutexLock g(config->lock);
    // The reload comes first because it may replace the entry points. The range test keeps the
    // index inside `funcs`, whose slot 0 is not used for calls.
    if (http_pluginconfig_reload(config) && function > 0 && function < PLUGIN_FUNCTIONS) {
      func = q->funcs[function];
    }
    object = q->config;
    offset = __atomic_load_n(&q->offset, __ATOMIC_RELAXED);
  }
  const char *who = request->cc && request->cc->nameno ? request->cc->nameno : "";
  if (!func) {
    xlog(XLOG_DEBUG, "%s: %s Unsupported type %d\n", "plugin_make_call_c", who, function);
    return 0;
  }
  request->threadlocal = worker->threadlocal;
  response->result = func(object, request, response);
  // Moves the plug-in's own codes into its configured range; 0 and negative values pass unchanged.
  // With OFFSET 100 a result of 5 becomes 105 and an error code of 5 becomes 205.
  if (response->result > 0) response->result += offset;
  if (response->errorcode > 0) response->errorcode += 2 * offset;
  xlog(XLOG_DEBUG, "%s: %s Completed plugin call on queue %s/%d, function %d (%s), result %d\n",
       "plugin_make_call_c", who, name_of(config), worker->instance, function,
       plugin_function_name(function), response->result);
  return 1;
}

// A value of 0 or below leaves that setting as it is, so a caller can change just one.
void plugin_set_timing(int job_wait_ms, int reload_check_ms, int stop_pause_ms, int refresh_wait_ms,
                       int renewal_secs) {
  if (job_wait_ms > 0) timing.job_wait_ms = job_wait_ms;
  if (reload_check_ms > 0) timing.reload_check_ms = reload_check_ms;
  if (stop_pause_ms > 0) timing.stop_pause_ms = stop_pause_ms;
  if (refresh_wait_ms > 0) timing.refresh_wait_ms = refresh_wait_ms;
  if (renewal_secs > 0) timing.renewal_secs = renewal_secs;
}

void http_plugin_set_script(plugin_script_t script) {
  // Pairs with the acquire load in http_plugin_call: a thread that sees the new function also sees
  // what was written before it was set.
  __atomic_store_n(&http_script, script, __ATOMIC_RELEASE);
}

// TODO(stand-in): HTTP plug-ins (see plugin.h).
int http_plugin_call(pluginthread_t *state, pluginrequest_t *request, pluginresponse_t *response) {
  plugin_script_t script = __atomic_load_n(&http_script, __ATOMIC_ACQUIRE);
  if (script) response->result = script(state->config, state, request, response);
  return 1;
}

}  // extern "C"
