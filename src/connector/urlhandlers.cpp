// Installing the URL handlers of a connector at a configuration pass (see urlhandlers.h).
#include "connector/urlhandlers.h"

#include <cstring>
#include <vector>

#include "connector/connectorpriv.h"
#include "connector/connectortype.h"
#include "foundation/log.h"
#include "plugin/dll.h"

namespace {

// Mark values written to the log lines.
constexpr int kRemoveMark = HTTP_PLUGINCONFIG_REMOVE;

void free_handler(void *config) {
  http_pluginconfig_free(static_cast<http_pluginconfig_t *>(config));
}

// Two NULLs are equal, but NULL and an empty string are not.
bool same_text(const char *a, const char *b) {
  return (!a && !b) || (a && b && std::strcmp(a, b) == 0);
}

const char *text(const char *s) { return s ? s : ""; }

// A snapshot: the lock is released on return, so the flags may have changed by the time the caller
// tests them.
int flags_of(http_pluginconfig_t *h) {
  kyt::MutexLock guard(h->lock);
  return h->flags;
}

// Clears first and then sets, under one lock, so a bit named in both ends up set: flags 0x05 with
// clear 0x04 and set 0x02 give 0x03.
void set_flags(http_pluginconfig_t *h, int clear, int set) {
  kyt::MutexLock guard(h->lock);
  h->flags = (h->flags & ~clear) | set;
}

// Code that others may have put in place is never run.
void refuse_if_writable(struct connector_s *c, http_pluginconfig_t *h) {
  // An entry already marked unusable is passed over, so it is not checked and logged a second
  // time.
  if (!h->filename || (flags_of(h) & HTTP_PLUGINCONFIG_UNUSABLE)) return;
  if (!dll_file_writable_by_others(h->filename)) return;
  C_LOG(c, XLOG_ERROR,
        "%s: %s url handler file `%s' may be changed by others than its owner, "
        "refused\n",
        __func__, kyt::connector::name_of(c), h->filename);
  set_flags(h, 0, HTTP_PLUGINCONFIG_UNUSABLE);
  http_pluginconfig_release_library(h);
}

}  // namespace

extern "C" {

// Only file and function identify a handler. The prefix is left out, so a changed prefix updates
// the existing entry instead of adding one. A NULL entry equals nothing, not even another NULL.
int http_pluginconfig_equal(const http_pluginconfig_t *a, const http_pluginconfig_t *b) {
  if (!a || !b) return 0;
  return same_text(a->filename, b->filename) && same_text(a->funcname, b->funcname) ? 1 : 0;
}

int http_pluginconfig_should_remove(http_pluginconfig_t *entry) {
  if (!entry) return 0;
  const int flags = flags_of(entry);
  xlog(XLOG_DEBUG2,
       "%s: plugin with config at %p in file `%s' has flags 0x%02x (remove = 0x%02x)\n", __func__,
       static_cast<void *>(entry), text(entry->filename), flags, kRemoveMark);
  return flags & kRemoveMark ? 1 : 0;
}

// Moves the usable handlers to the list and frees the others. The emptied slot in additions is
// also the signal by which connector_set_pluginconfigs learns that a handler is gone.
void connector_append_nonfailed_configs(struct connector_s *c, pbuf_t *list, pbuf_t *additions) {
  for (int i = 0; additions && i < pbuf_size(additions); i++) {
    auto h = static_cast<http_pluginconfig_t *>(pbuf_getat(additions, i));
    if (!h) continue;
    refuse_if_writable(c, h);
    const int flags = flags_of(h);
    if (c) {
      C_LOG(c, XLOG_DEBUG2,
            "%s: %s url handler in `%s' with func `%s' has flags 0x%02x in config at %p\n",
            __func__, kyt::connector::name_of(c), text(h->filename), text(h->funcname), flags,
            static_cast<void *>(h));
    } else {
      xlog(XLOG_DEBUG2, "%s: url handler in `%s' with func `%s' has flags 0x%02x in config at %p\n",
           __func__, text(h->filename), text(h->funcname), flags, static_cast<void *>(h));
    }
    if (flags & HTTP_PLUGINCONFIG_UNUSABLE) {
      // The slot empties first: `additions` does not own what it holds.
      pbuf_putat(additions, i, nullptr);
      http_pluginconfig_free(h);
      continue;
    }
    http_pluginconfig_checktimestamp(h);
    pbuf_append(list, h);
  }
}

int connector_set_pluginconfigs(struct connector_s *c, pbuf_t **list, pbuf_t *handlers) {
  if (!list) return 0;
  const int n = handlers ? pbuf_size(handlers) : 0;
  // From here on every handler is freed or moved one by one.
  if (handlers) handlers->func_free = PBUF_NOFREE;
  // For exits that install nothing: the buffer no longer frees its elements, so each handler has
  // to be freed before it.
  auto drop_all = [&] {
    for (int i = 0; i < n; i++) free_handler(pbuf_getat(handlers, i));
    pbuf_free(handlers);
  };
  if (!*list && n == 0) {
    pbuf_free(handlers);
    return 0;
  }
  if (c) {
    C_LOG(c, XLOG_DEBUG, "%s: %s %d new handlers, old list at %p\n", __func__,
          kyt::connector::name_of(c), n, static_cast<void *>(*list));
    // REQUIRES flaglock: read directly.
    if (c->instances <= 0) {
      // A connector without instances installs nothing: the old list stays as it was, and the
      // result is still 0.
      drop_all();
      return 0;
    }
  } else {
    xlog(XLOG_DEBUG, "%s: %d new handlers, old list at %p\n", __func__, n,
         static_cast<void *>(*list));
  }
  pbuf_t *old = *list;
  for (int i = 0; old && i < pbuf_size(old); i++) {
    auto h = static_cast<http_pluginconfig_t *>(pbuf_getat(old, i));
    // Checked before any entry is changed, so the -1 return leaves the old list exactly as it was.
    if (h && h->queue && h->queue->instances <= 0) {
      xlog(XLOG_ERROR, "%s: plugin `%s' is used, despite having no instances.\n", __func__,
           text(h->queue->name));
      drop_all();
      return -1;
    }
  }
  if (!old) {
    *list = pbuf_create(n > 0 ? n : 1, 0, free_handler);
    // Usable handlers now belong to the new list and unusable ones are freed, so only the buffer
    // itself is left to free.
    connector_append_nonfailed_configs(c, *list, handlers);
    pbuf_free(handlers);
    return 0;
  }

  // Every old entry starts out marked for removal, and a match below takes the mark off again.
  // Clearing UNUSABLE gives entries retired or refused in an earlier pass a new chance.
  for (int i = 0; i < pbuf_size(old); i++) {
    if (auto h = static_cast<http_pluginconfig_t *>(pbuf_getat(old, i))) {
      set_flags(h, HTTP_PLUGINCONFIG_UNUSABLE | kRemoveMark | HTTP_PLUGINCONFIG_RELOAD,
                kRemoveMark);
    }
  }
  pbuf_t *additions = pbuf_create(n > 0 ? n : 1, 0, PBUF_NOFREE);
  std::vector<int> addition_at(n, -1);  // each new handler's slot in `additions`, or -1
  for (int i = 0; i < n; i++) {
    auto h = static_cast<http_pluginconfig_t *>(pbuf_getat(handlers, i));
    if (!h) continue;
    http_pluginconfig_t *kept = nullptr;
    // New handlers are compared with the old entries only, since additions join the old list after
    // this loop. Two equal new handlers without an old match are therefore both added.
    for (int j = 0; j < pbuf_size(old) && !kept; j++) {
      auto o = static_cast<http_pluginconfig_t *>(pbuf_getat(old, j));
      if (o && http_pluginconfig_equal(o, h)) kept = o;
    }
    if (!kept) {
      addition_at[i] = pbuf_size(additions);
      pbuf_append(additions, h);
      continue;
    }
    C_LOG(c, XLOG_DEBUG2, "%s: %s used file `%s' func `%s' before in config at %p\n", __func__,
          kyt::connector::name_of(c), text(kept->filename), text(kept->funcname),
          static_cast<void *>(kept));
    http_pluginconfig_checktimestamp(kept);
    {
      kyt::MutexLock guard(kept->lock);
      kept->flags &= ~kRemoveMark;
      // The swap gives the new prefix to the kept entry and leaves the old one to be freed with
      // the new handler. If an entry with prefix a is matched by b and then by c, it ends with c,
      // and the two handlers carry a and b.
      std::swap(kept->prefix, h->prefix);
      if (kept->queue && h->queue) kept->queue->instances = h->queue->instances;
    }
    // The kept entry has taken over what it needs, so the new handler is marked and freed in the
    // loop further down.
    set_flags(h, 0, kRemoveMark);
    http_pluginconfig_release_library(kept);
    // Has to follow the clearing of UNUSABLE above, or an entry refused earlier would be passed
    // over. A file that is refused now leaves its entry in the list, but unusable.
    refuse_if_writable(c, kept);
  }
  connector_append_nonfailed_configs(c, old, additions);
  for (int i = 0; i < n; i++) {
    auto h = static_cast<http_pluginconfig_t *>(pbuf_getat(handlers, i));
    if (!h) continue;
    // An unusable addition was freed by the append, which emptied its slot.
    if (addition_at[i] >= 0 && pbuf_getat(additions, addition_at[i]) != h) continue;
    if (http_pluginconfig_should_remove(h)) free_handler(h);
  }
  // Both buffers were set not to free their elements, so the handlers that moved to the old list
  // survive this.
  pbuf_free(additions);
  pbuf_free(handlers);
  // Entries the configuration no longer lists stop serving; they stay for requests in them.
  for (int i = 0; i < pbuf_size(old); i++) {
    auto h = static_cast<http_pluginconfig_t *>(pbuf_getat(old, i));
    if (!h || !(flags_of(h) & kRemoveMark)) continue;
    C_LOG(c, XLOG_DEBUG, "%s: %s url handler `%s' in `%s' is no longer configured\n", __func__,
          kyt::connector::name_of(c), text(h->prefix), text(h->filename));
    // The entry keeps its removal mark and its place in the list, so a later pass that names the
    // same file and function finds it and puts it back to use.
    set_flags(h, 0, HTTP_PLUGINCONFIG_UNUSABLE);
    http_pluginconfig_release_library(h);
  }
  return 0;
}

}  // extern "C"
