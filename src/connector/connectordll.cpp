// Binding a DLL connector's driver library into its configuration.
#include "connector/connectordll.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "connector/connectorpriv.h"
#include "connector/connectortype.h"
#include "foundation/vbuf.h"
#include "plugin/dll.h"
#include "plugin/plugin.h"

namespace {

// The configuration the calling thread builds for `c` (else the published one).
connectorconf_t *writable(connector_t *c) {
  // The cast is sound only while the calling thread is building a configuration; outside a pass it
  // would give write access to the published one, which other threads read.
  return const_cast<connectorconf_t *>(connector_conf(c));
}

// Null when the library lacks `name`. dlsym knows no types, so F must be the exact signature the
// library exports under that name.
template <class F>
F symbol(void *handle, const char *name) {
  return reinterpret_cast<F>(dlsym(handle, name));
}

// The comparison is case-sensitive: "a.pl" is a script, "a.PL" is not. The length test comes first
// because size() - 3 would wrap around for a shorter name.
bool is_script(std::string_view name) {
  return name.size() >= 3 && name.substr(name.size() - 3) == ".pl";
}

// Whether the driver's file may be run: only root or the server's user may have put it there. A
// path that leads nowhere is left to the loader, which says so; a bare name is not, since the
// loader would look for it in directories nobody checked.
bool may_run(connector_t *c, const char *library) {
  struct stat st;
  // errno means something only after stat has failed, hence the order of the tests. Other
  // failures, such as a directory that can't be searched, go on to the file check.
  if (std::strchr(library, '/') && stat(library, &st) != 0 && errno == ENOENT) return true;
  kyt::Vbuf why;
  if (!dll_file_refused(library, why.get())) return true;
  C_LOG(c, XLOG_ERROR, "%s: %s driver `%s' %s, refused\n", "connector_openlibrary",
        connector_name(c), library, why.c_str());
  return false;
}

// Optional entries: the field, the library's name for it and the function number whose
// `funcexists` byte tells whether it is present (0: none is kept for it).
template <class F>
struct Entry {
  F protodriver_t::*field;
  const char *name;
  int funcno;
};

// A 0 in the last column makes mark_present skip the entry, so callers can learn of driver_init
// and driver_setmessagestatus only from the pointer itself.
constexpr Entry<dll_encoder_t> kDriverEntries[] = {
    {&protodriver_t::init, "driver_init", 0},
    {&protodriver_t::encodelogin, "driver_encodelogin", DLL_FUNCNO_ENCODE_LOGIN},
    {&protodriver_t::encodemessage, "driver_encodemessage", DLL_FUNCNO_ENCODE_MESSAGE},
    {&protodriver_t::encodepoll, "driver_encodepoll", DLL_FUNCNO_ENCODE_POLL},
    {&protodriver_t::encodelogout, "driver_encodelogout", DLL_FUNCNO_ENCODE_LOGOUT},
    {&protodriver_t::setmessagestatus, "driver_setmessagestatus", 0},
};
constexpr Entry<dll_encoder_t> kTransportEncoders[] = {
    {&protodriver_t::write, "transport_write", DLL_FUNCNO_TRANSPORT_WRITE},
    {&protodriver_t::write2, "transport_write2", DLL_FUNCNO_TRANSPORT_WRITE2},
    {&protodriver_t::read, "transport_read", DLL_FUNCNO_TRANSPORT_READ},
    {&protodriver_t::read2, "transport_read2", DLL_FUNCNO_TRANSPORT_READ2},
};
constexpr Entry<dll_function_t> kTransportFunctions[] = {
    {&protodriver_t::transport_init, "transport_init", DLL_FUNCNO_TRANSPORT_INIT},
    {&protodriver_t::transport_free, "transport_free", DLL_FUNCNO_TRANSPORT_FREE},
};

template <class F, size_t N>
void mark_present(protodriver_t *pd, const Entry<F> (&entries)[N]) {
  for (const Entry<F> &e : entries) {
    if (e.funcno) pd->funcexists[e.funcno] = pd->*e.field != nullptr;
  }
}

template <class F, size_t N>
void look_up(void *h, protodriver_t *pd, const Entry<F> (&entries)[N]) {
  // Each field is overwritten even when the lookup fails, so an entry the library lacks ends up
  // null and its presence byte 0.
  for (const Entry<F> &e : entries) pd->*e.field = symbol<F>(h, e.name);
  mark_present(pd, entries);
}

std::atomic<const connector_library_transport_t *> library_transport{nullptr};

// The transport of drivers without their own; false (nothing installed) while none is registered.
bool install_transport(protodriver_t *pd) {
  // The acquire pairs with the release in connector_set_library_transport, so a thread that sees
  // the pointer also sees the filled table behind it.
  const connector_library_transport_t *t = library_transport.load(std::memory_order_acquire);
  if (!t) return false;
  pd->transport_init = t->init;
  pd->transport_free = t->free;
  pd->read2 = t->read;
  pd->write2 = t->write;
  pd->write = nullptr;
  pd->read = nullptr;
  return true;
}

}  // namespace

extern "C" {

void connector_set_library_transport(const connector_library_transport_t *transport) {
  library_transport.store(transport, std::memory_order_release);
}

int connector_openlibrary(connector_t *c, const char *library, const char *config) {
  if (!c || !library) return 0;
  // This comes before the release below, so with no instances a binding the configuration already
  // holds stays as it is.
  if (connector_get_instances(c) <= 0) return 1;
  const char *name = connector_name(c);
  connectorconf_t *cf = writable(c);
  // The old binding is released before its table is cleared; the other way round its entry points,
  // driver_shutdown among them, would be lost first.
  connector_unload_plugins(cf);
  protodriver_t *pd = cf->protodriver;
  *pd = protodriver_t{};

  if (is_script(library)) {
    if (!plugin_perl_server()) {
      C_LOG(c, XLOG_ERROR, "%s: %s uses perl which requires PERL_SERVER to be set\n", __func__,
            name);
      return 0;
    }
    if (!may_run(c, library)) return 0;
    const int r = dll_wuxa_open(c, library, config);
    // Run only after a successful open, since it decides by the presence bytes of the script's
    // driver.
    if (r == 1) connector_protodriver_setdefault(c);
    return r;
  }

  // Checked before opening, because loading a shared library already runs its initialisers.
  if (!may_run(c, library)) return 0;
  void *h = dll_open(library);
  if (!h) {
    C_LOG(c, XLOG_ERROR, "%s: %s Can't open library: %s\n", __func__, name, dll_error());
    return 0;
  }
  // Clears any earlier error, so that the dlerror below reports on this lookup alone.
  dlerror();
  auto setup = symbol<int (*)(const char *, connector_t *)>(h, "driver_setup");
  if (!setup) {
    const char *why = dlerror();
    std::fprintf(stderr, "Can't find driver_setup: %s\n", why ? why : "");
    dll_close(h);
    return 0;
  }
  // From here the configuration owns the handle; the failure above had to close it itself.
  cf->dllhandle = h;
  pd->flags = setup(config, c);

  pd->shutdown = symbol<dll_shutdown_t>(h, "driver_shutdown");
  pd->func_free = symbol<dll_function_t>(h, "driver_free");
  look_up(h, pd, kDriverEntries);
  // driver_setup has to run before this point, since the flags it returned choose whose transport
  // fills the slots.
  if (pd->flags & PROTODRIVER_OWN_TRANSPORT) {
    look_up(h, pd, kTransportEncoders);
    look_up(h, pd, kTransportFunctions);
  } else {
    // With no transport registered the slots keep the nulls of the reset above and mark_present
    // writes 0 for them. Otherwise the read2 and write2 bytes follow the installed table, while
    // those of read and write become 0.
    install_transport(pd);
    mark_present(pd, kTransportEncoders);
    mark_present(pd, kTransportFunctions);
  }
  C_LOG(c, XLOG_DEBUG, "%s: %s bound `%s' with flags 0x%x\n", __func__, name, library, pd->flags);
  return 1;
}

void connector_protodriver_setdefault(connector_t *c) {
  if (!c) return;
  protodriver_t *pd = writable(c)->protodriver;
  // One of the two is enough to keep the driver's own transport untouched.
  if (pd->funcexists[DLL_FUNCNO_TRANSPORT_INIT] || pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE]) {
    return;
  }
  C_LOG(c, XLOG_DEBUG, "%s: %s neither transport_init nor transport_write found, using http\n",
        __func__, connector_name(c));
  if (!install_transport(pd)) return;
  // The bytes are brought in line with the slots just replaced: write and read were set to null,
  // so theirs must drop to 0 or a caller would trust an empty slot.
  pd->funcexists[DLL_FUNCNO_TRANSPORT_INIT] = 1;
  pd->funcexists[DLL_FUNCNO_TRANSPORT_FREE] = 1;
  pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE2] = 1;
  pd->funcexists[DLL_FUNCNO_TRANSPORT_READ2] = 1;
  pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE] = 0;
  pd->funcexists[DLL_FUNCNO_TRANSPORT_READ] = 0;
}

refobj_t *connector_driver_hold(connector_t *c, const protodriver_t **pd) {
  if (pd) *pd = nullptr;
  if (!c) return nullptr;
  void *object = nullptr;
  refobj_t *hold = refcounter_get(c->conf, &object);
  // The table lives inside the held configuration, so *pd is valid only until the hold is
  // released. Without a hold it stays null.
  if (hold && pd) *pd = static_cast<const connectorconf_t *>(object)->protodriver;
  return hold;
}

void connector_driver_release(refobj_t *hold) { refobj_release(hold); }

}  // extern "C"
