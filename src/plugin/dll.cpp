// Driver libraries with their use counts; the DLL connector itself is a stand-in (see dll.h). The
// tools link a null twin of this module.
#include "plugin/dll.h"

#include <dlfcn.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/log.h"
#include "foundation/vbuf.h"

namespace {

struct Libraries {
  std::mutex lock;
  std::unordered_map<void *, int> uses;  // guarded by lock
};

Libraries &libraries() {
  static Libraries *l = new Libraries;  // never destroyed: libraries may be closed at exit
  return *l;
}

thread_local std::string last_error;

// Why code in what `st` describes could have been put there by someone else (`what` names it),
// appended to `why`; false when nobody but root and the server's own user can change it.
bool changeable_by_others(const struct stat &st, const char *what, std::string &why) {
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    why = std::string(what) + " is writable by its group or by others";
    return true;
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    why = std::string(what) + " belongs to user " + std::to_string(st.st_uid) +
          ", neither root nor the server's own";
    return true;
  }
  return false;
}

// The reason (empty when none) to load no code from `file`.
std::string refusal(const char *file) {
  char *real = realpath(file, nullptr);
  if (!real) return std::string("cannot be examined: ") + std::strerror(errno);
  std::string why;
  struct stat st;
  if (stat(real, &st) != 0) {
    why = std::string("cannot be examined: ") + std::strerror(errno);
  } else if (!changeable_by_others(st, "the file", why)) {
    std::string dir(real);
    if (stat(dirname(dir.data()), &st) != 0) {
      why = std::string("cannot be examined: ") + std::strerror(errno);
    } else {
      changeable_by_others(st, "its directory", why);
    }
  }
  std::free(real);
  return why;
}

}  // namespace

extern "C" {

void *dll_open2(const char *name, int global) {
  last_error.clear();
  if (!name) return nullptr;
  void *h = dlopen(name, RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
  if (!h) {
    const char *why = dlerror();
    last_error = why ? why : "";
    xlog(XLOG_DEBUG2, "%s: dlopen %s returned %p: %s\n", __func__, name, h, last_error.c_str());
    return nullptr;
  }
  Libraries &l = libraries();
  int count;
  {
    std::lock_guard guard(l.lock);
    count = ++l.uses[h];
    // The loader counts its own opens: one of them stands for all uses counted here. Dropped
    // under the lock, so that a concurrent last close cannot unload between the two.
    if (count > 1) dlclose(h);
  }
  if (count > 1) {
    xlog(XLOG_DEBUG2,
         "%s: return existing dll usage for %s at %p with handle at %p, now with count %d\n",
         __func__, name, static_cast<void *>(&l), h, count);
  } else {
    xlog(XLOG_DEBUG2, "%s: return new dll usage for %s at %p with handle at %p\n", __func__, name,
         static_cast<void *>(&l), h);
  }
  return h;
}

void *dll_open(const char *file) {
  void *h = dll_open2(file, 1);
  if (!h) xlog(XLOG_ERROR, "%s: Can't open library: %s\n", __func__, last_error.c_str());
  return h;
}

int dll_hold(void *handle) {
  if (!handle) return -1;
  Libraries &l = libraries();
  std::lock_guard guard(l.lock);
  auto it = l.uses.find(handle);
  if (it == l.uses.end()) return -1;
  it->second++;
  return 0;
}

void dll_close(void *handle) {
  if (!handle) return;
  Libraries &l = libraries();
  size_t left;
  {
    std::lock_guard guard(l.lock);
    auto it = l.uses.find(handle);
    if (it == l.uses.end()) return;
    if (--it->second > 0) return;
    l.uses.erase(it);
    left = l.uses.size();
  }
  // Outside the lock: the library's destructors may load or release libraries themselves. A
  // concurrent dll_open2 of the same file then gets a fresh load (the loader's own count).
  dlclose(handle);
  xlog(XLOG_DEBUG, "%s: %d entries remain after removing %p\n", __func__, static_cast<int>(left),
       handle);
}

int dll_uses(void *handle) {
  Libraries &l = libraries();
  std::lock_guard guard(l.lock);
  auto it = l.uses.find(handle);
  return it == l.uses.end() ? 0 : it->second;
}

const char *dll_error(void) { return last_error.c_str(); }

int dll_file_writable_by_others(const char *file) { return dll_file_refused(file, nullptr); }

int dll_file_refused(const char *file, vbuf_t *why) {
  const std::string reason = file ? refusal(file) : "has no name";
  if (reason.empty()) return 0;
  if (why) vbuf_append2(why, reason.data(), static_cast<int>(reason.size()));
  return 1;
}

// TODO(stand-in): the DLL connector's slots, loop and script drivers (see dll.h).
void dll_func_setup(struct connector_s *) {}
void dll_serve(struct connectorthread_s *) {}
int dll_wuxa_open(struct connector_s *, const char *, const char *) { return 0; }

}  // extern "C"
