// Connector configurations: the immutable snapshots of what a configuration pass sets, pinned per
// thread so that a refresh never frees one under a thread that reads it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorpriv.h"
#include "connector/connectortype.h"
#include "connector/driver.h"
#include "connector/mapping.h"
#include "connector/protodriver.h"
#include "connector/security.h"
#include "connector/sublist.h"
#include "foundation/ssl.h"
#include "foundation/url.h"
#include "message/tcdriver.h"
#include "plugin/dll.h"
#include "plugin/plugintype.h"
#include "policy/accesstype.h"
#include "policy/throttling.h"

namespace {

// One configuration a thread reads: held until the thread's next safe point.
struct Pin {
  const connector_t *c;
  // Tells apart two connectors that lived at the same address one after the other; the pointer
  // alone would match both.
  uint64_t serial;
  uint64_t generation;  // of the connector when pinned
  refobj_t *ref;
  const connectorconf_t *cf;
};

// Releases what the thread still holds when it ends. Copying is forbidden because two copies would
// release the same references twice.
struct Pins {
  std::vector<Pin> v;
  Pins() = default;
  Pins(const Pins &) = delete;
  Pins &operator=(const Pins &) = delete;
  ~Pins() {
    for (Pin &p : v) refobj_release(p.ref);
  }
};

// One list per thread, so looking up a pin needs no lock.
thread_local Pins pins;

uint64_t generation_of(const connector_t *c) {
  // Pairs with the release increment in conf_replace: whoever sees the new number also finds the
  // new configuration.
  return std::atomic_ref<const uint64_t>(c->conf_generation).load(std::memory_order_acquire);
}

// The configuration under construction, but only for the thread that builds it. Other threads get
// null and go on reading the published one.
connectorconf_t *building(const connector_t *c) {
  auto &slot = const_cast<connectorconf_t *&>(c->newconf);
  connectorconf_t *cf = std::atomic_ref<connectorconf_t *>(slot).load(std::memory_order_acquire);
  if (!cf) return nullptr;
  auto &owner = const_cast<pthread_t &>(c->newconf_thread);
  // A relaxed load is enough: connector_conf_begin stores the thread before it publishes the
  // pointer with release order, and the pointer was loaded above with acquire order.
  const pthread_t builder = std::atomic_ref<pthread_t>(owner).load(std::memory_order_relaxed);
  return pthread_equal(builder, pthread_self()) ? cf : nullptr;
}

void free_text(char *&s) {
  ovk_free(s);
  s = nullptr;
}

void free_regexp(void *&re) {
  pcre2_code_free(static_cast<pcre2_code *>(re));
  re = nullptr;
}

// The block of the connector's row in `cf`, made when the row has one and `cf` lacks it; a block
// of another row goes first.
void attach_block(connectorconf_t *cf, const connector_driver_t *d) {
  // An unchanged row returns early, which keeps the values already set in its block.
  if (!cf || cf->driver == d) return;
  // The block must be freed by the row that made it, so this comes before `driver` changes.
  if (cf->driverconf && cf->driver && cf->driver->conf_free) cf->driver->conf_free(cf->driverconf);
  cf->driverconf = d && d->conf_create ? d->conf_create() : nullptr;
  // The row is recorded only together with a block. A null `d` therefore just frees the old block
  // and leaves both fields null.
  cf->driver = cf->driverconf ? d : nullptr;
}

void free_replacements(list_t *&list) {
  connector_clear_replacements(list);
  list_destroy(list);
  list = nullptr;
}

}  // namespace

namespace kyt::connector {

// Drops the calling thread's pins only; other threads keep theirs until their own safe point.
// Pointers this thread got from connector_conf for the connector must not be used afterwards.
void conf_forget(const connector_t *c) {
  auto &v = pins.v;
  v.erase(std::remove_if(v.begin(), v.end(),
                         [c](Pin &p) {
                           if (p.c != c) return false;
                           refobj_release(p.ref);
                           return true;
                         }),
          v.end());
}

void conf_free_item(void *cf) { connectorconf_free(static_cast<connectorconf_t *>(cf)); }

void conf_replace(connector_t *c, connectorconf_t *cf) {
  // The object is replaced before the generation rises. In the reverse order a reader could pin
  // the old object under the new number, and connector_conf_unpin would take that pin for current
  // and keep it.
  refcounter_set(c->conf, cf, conf_free_item);
  std::atomic_ref<uint64_t>(c->conf_generation).fetch_add(1, std::memory_order_release);
  conf_forget(c);
}

}  // namespace kyt::connector

extern "C" {

connectorconf_t *connectorconf_create(connector_t *c) {
  // The memory starts zeroed, so only fields whose default is not zero or null are set below. `c`
  // may be null; the driver block is then left out.
  auto cf = static_cast<connectorconf_t *>(ovk_calloc(1, sizeof(connectorconf_t)));
  cf->connector = c;
  cf->default_msgtype = 1;
  cf->conntype = CONNECTOR_CONNTYPE_TCP;
  cf->default_vp = cf->force_vp = INT32_MIN;
  cf->force_dcs = cf->force_dlr_in = cf->force_dlr_out = -1;
  cf->first_trn = 1;
  cf->force_charcode = INT32_MIN;
  cf->idletimeout = 10;
  cf->maxmessagelength = -1;
  cf->messagelength = 160;
  cf->longmessage = 4;
  cf->messages_per_request = 1;
  cf->mode = 3;
  cf->modem_bps = 9600;
  cf->opsmaxoutstanding = cf->opsmaxpending = 1;
  cf->opsmaxpersession = -1;
  // A connector made without a configuration pass (internal ones, tests) waits for responses as
  // long as a configured one; zero would drop every session whose first answer crosses a second.
  cf->opsentexpires = 30;
  cf->qpriority = 3;
  cf->smscop = 1;
  dorv_oh_init(&cf->oh_default, 0);
  dorv_oh_init(&cf->oh_forced, 0);
  cf->protodriver = protodriver_create();
  for (auto &t : cf->tonnpi_values) t = -1;
  for (auto &kind : cf->addressinfo) {
    for (auto &which : kind) {
      for (auto &dir : which) dir.ton = dir.npi = -1;
    }
  }
  cf->maxqueuesize = cf->maxqueuesize_soft = -1;
  // A few seconds of a fast road: room for bursts, yet memory stays bounded when a centre stalls.
  cf->maxqueuesize_pause = 20000;
  cf->max_vp = cf->force_dcs_text = -1;
  cf->default_charcode_text_in = cf->default_charcode_text_in_soft = cf->default_charcode_text_out =
      INT32_MIN;
  cf->dcs_for_latin1 = 3;
  cf->dcs_for_ia5 = 1;
  cf->persistent_instances = -1;
  // The reference taken here is given back in connectorconf_free, so the lists live at least as
  // long as this snapshot.
  cf->general_acls = security_getlists();
  attach_block(cf, c ? c->driver : nullptr);
  return cf;
}

void connector_unload_plugins(connectorconf_t *cf) {
  // The handle marks a loaded plugin and is cleared below, so a second call does nothing.
  if (!cf || !cf->dllhandle) return;
  auto pd = cf->protodriver;
  // The shutdown hook has to run before dll_close, as its code may live in the library that is
  // being closed.
  if (pd && pd->shutdown) pd->shutdown(cf->connector);
  dll_close(cf->dllhandle);
  cf->dllhandle = nullptr;
  cf->dllconfig = nullptr;
  C_LOG(cf->connector, XLOG_DEBUG2, "%s: %s done\n", __func__,
        kyt::connector::name_of(cf->connector));
}

// Releases everything the configuration owns; null is accepted. It normally runs through
// conf_free_item once the last reference is gone, which can happen in any thread that drops a pin.
// `connector` is still read for log lines and the plugin shutdown.
void connectorconf_free(connectorconf_t *cf) {
  if (!cf) return;
  connector_t *c = cf->connector;
  pbuf_free_ptr(&cf->aah);
  acl_destroy(cf->aclblack);
  acl_destroy(cf->aclwhite);
  refobj_release(cf->general_acls);
  for (list_t **l : {&cf->replacements, &cf->replacements_in, &cf->replacements_source,
                     &cf->replacements_source_in}) {
    free_replacements(*l);
  }
  list_destroy(cf->retryscheme);
  pbuf_free_ptr(&cf->localdomains);
  pbuf_free_ptr(&cf->localips);
  for (char **s : {&cf->address,
                   &cf->authpassword,
                   &cf->authusername,
                   &cf->copy_to,
                   &cf->urlhost,
                   &cf->url,
                   &cf->initstring,
                   &cf->masqkey,
                   &cf->mimeboundary,
                   &cf->modem,
                   &cf->note,
                   &cf->parsemessage,
                   &cf->redirect,
                   &cf->failover,
                   &cf->failover_all,
                   &cf->subaddress,
                   &cf->xauth,
                   &cf->waitfor,
                   &cf->dynamic_dlr_route,
                   &cf->interfaceversion_str,
                   &cf->messageid_prefix,
                   &cf->dlr_failover,
                   &cf->dbprofile_name}) {
    free_text(*s);
  }
  pbuf_free_ptr(&cf->plugins);
  pbuf_free_ptr(&cf->satpool_lookup);
  pbuf_free_ptr(&cf->satpool_lookup_in);
  for (auto &kind : cf->addressinfo) {
    for (auto &which : kind) {
      for (auto &dir : which) free_text(dir.address);
    }
  }
  mapping_free(cf->mapping);
  dorv_oh_destroy(&cf->oh_default);
  dorv_oh_destroy(&cf->oh_forced);
  throttle_destroy(cf->throttle);
  for (struct sublist_s *l :
       {cf->regexp_destaddr, cf->regexp_destaddr_in, cf->regexp_keyword, cf->regexp_message,
        cf->regexp_sourceaddr, cf->regexp_sourceaddr_in}) {
    sublist_free(l);
  }
  free_regexp(cf->wap_regexp_in);
  free_regexp(cf->wap_regexp_in_utf8);
  free_regexp(cf->valid_destaddr_in);
  proxy_clear(cf->proxies);
  if (cf->perlinfo) {
    C_LOG(c, XLOG_DEBUG2, "%s: %s clear connector->perlinfo at %p\n", __func__,
          kyt::connector::name_of(c), static_cast<void *>(cf->perlinfo));
    http_pluginconfig_free(cf->perlinfo);
  }
  // Must precede protodriver_free, because unloading calls the shutdown hook stored in
  // `protodriver`.
  connector_unload_plugins(cf);
  protodriver_free(cf->protodriver);
  map_free(static_cast<map_t *>(cf->errorcode_map));
  sslinfo_free(cf->sslinfo);
  vbuf_destroy(cf->default_protocolid);
  vbuf_destroy(cf->force_protocolid);
  vbuf_destroy(cf->prompt);
  vbuf_destroy(cf->route);
  pbuf_free_ptr(&cf->notifiers);
  flood_free(static_cast<flood_t *>(cf->flood_filter));
  url_free(cf->full_url);
  pbuf_free_ptr(&cf->throttle_in);
  pbuf_free_ptr(&cf->throttle_out);
  // Frees the driver's block through the row recorded in `cf`, so it has to come before `cf`
  // itself is freed.
  attach_block(cf, nullptr);
  ovk_free(cf);
}

void connector_set_protocol(connector_t *c, int protocol, int subprotocol) {
  if (!c) return;
  c->protocol = static_cast<protocol_t>(protocol);
  c->subprotocol = subprotocol;
  c->driver = connector_driver_by_protocol(protocol);
  // A configuration being built is reached only when the calling thread builds it; otherwise this
  // gets null and does nothing.
  attach_block(building(c), c->driver);
  void *object = nullptr;
  // The reference keeps the published configuration alive while its block is exchanged. With
  // nothing published `object` stays null, which attach_block ignores.
  refobj_t *ref = refcounter_get(c->conf, &object);
  attach_block(static_cast<connectorconf_t *>(object), c->driver);
  refobj_release(ref);
}

// Looks first at the caller's own unfinished configuration, then at its pins, and last takes and
// pins the published one. Until the thread's next safe point, repeated calls return the same
// snapshot even if a newer one was published, so values read in several steps fit together. The
// pointer must not be kept past that point.
const connectorconf_t *connector_conf(const connector_t *c) {
  if (!c) return nullptr;
  if (const connectorconf_t *own = building(c)) return own;
  for (Pin &p : pins.v) {
    if (p.c != c) continue;
    // For example, a pin made for serial 7 does not serve a connector with serial 8 at the same
    // address; it is released and a fresh one is taken below.
    if (p.serial == c->serial) return p.cf;
    // Another connector at the same address: the old pin is spent.
    refobj_release(p.ref);
    // The last pin fills the gap, as their order has no meaning. The loop must end here, because
    // pop_back invalidates its iteration.
    p = pins.v.back();
    pins.v.pop_back();
    break;
  }
  // The generation before the object: a publication in between leaves a pin that the next safe
  // point drops, never one that looks current.
  const uint64_t generation = generation_of(c);
  void *object = nullptr;
  refobj_t *ref = refcounter_get(c->conf, &object);
  // Nothing published yet: no pin is made, and callers get null.
  if (!ref) return nullptr;
  auto cf = static_cast<const connectorconf_t *>(object);
  pins.v.push_back(Pin{c, c->serial, generation, ref, cf});
  return cf;
}

// The thread's safe point. A pin taken at generation 4 stays while the connector is still at 4;
// once a publication makes it 5, the pin is released and the next connector_conf takes the new
// configuration. Call it only when no pointer from connector_conf is in use any more.
void connector_conf_unpin(void) {
  auto &v = pins.v;
  v.erase(std::remove_if(v.begin(), v.end(),
                         [](Pin &p) {
                           if (generation_of(p.c) == p.generation) return false;
                           refobj_release(p.ref);
                           return true;
                         }),
          v.end());
}

connectorconf_t *connector_conf_begin(connector_t *c) {
  if (!c) return nullptr;
  // Frees an unfinished configuration left by an earlier pass, which storing the new pointer would
  // otherwise leak.
  connector_conf_discard(c);
  connectorconf_t *cf = connectorconf_create(c);
  std::atomic_ref<pthread_t>(c->newconf_thread).store(pthread_self(), std::memory_order_relaxed);
  // Stored last and with release order, so that a thread which sees the pointer also sees who
  // builds it. From here on connector_conf gives this thread the unfinished values.
  std::atomic_ref<connectorconf_t *>(c->newconf).store(cf, std::memory_order_release);
  return cf;
}

void connector_conf_publish(connector_t *c) {
  if (!c) return;
  // The exchange lets one caller take the configuration; a second publish, or one after a discard,
  // finds null and changes nothing. Afterwards this thread reads the published configuration like
  // the others, as conf_replace also drops its old pin.
  connectorconf_t *cf =
      std::atomic_ref<connectorconf_t *>(c->newconf).exchange(nullptr, std::memory_order_acq_rel);
  if (cf) kyt::connector::conf_replace(c, cf);
}

void connector_conf_discard(connector_t *c) {
  if (!c) return;
  // With nothing under construction the exchange yields null, which connectorconf_free accepts.
  // The published configuration is not touched.
  connectorconf_free(
      std::atomic_ref<connectorconf_t *>(c->newconf).exchange(nullptr, std::memory_order_acq_rel));
}

}  // extern "C"
