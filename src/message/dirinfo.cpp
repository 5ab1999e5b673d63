// The legacy spool tree's directory records: roots, children found on disk, file counts and the
// place of a new file.
#include "message/dirinfo.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <kyt/memory.h>
#include "foundation/dirs.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"

namespace {

// The order follows dirinfobase_t, because dirinfo_find and dirinfo_basename index by the enum
// value: DIRINFO_BASE_SAT is 2 and gives "sat".
constexpr const char *kBaseNames[] = {"qe", "dlr", "sat", "kwsession", "trans"};
constexpr int kBases = 5;
constexpr int kRoots = kBases + 1;  // the last is "dlr_in"

dirinfo_t *roots[kRoots];  // set and cleared at start-up and final clean-up only

void record_free(void *item);

// The zeroed allocation leaves the count at 0 and both child lists NULL until a first child
// arrives. The name is copied; the parent is only borrowed.
dirinfo_t *record_create(dirinfo_t *parent, int index, const char *name) {
  auto d = static_cast<dirinfo_t *>(ovk_calloc(1, sizeof(dirinfo_t)));
  d->index = index;
  d->name = name ? xstrdup(name) : nullptr;
  d->lock = mutex_create();
  d->parent = parent;
  return d;
}

// Also the item destructor of both child lists, so freeing a root takes its whole subtree with it,
// children before their parent's lock.
void record_free(void *item) {
  auto d = static_cast<dirinfo_t *>(item);
  if (!d) return;
  pbuf_free(d->children);
  pbuf_free(d->named);
  ovk_free(d->name);
  mutex_destroy(d->lock);
  ovk_free(d);
}

// The slot a directory name stands for: a whole decimal number 0 to 255, else -1.
int slot_of(const char *name) {
  // At most three characters keeps n below 1000, so the sum cannot overflow. "7" and "007" both
  // give 7, "256" and "-1" give -1.
  if (!*name || std::strlen(name) > 3) return -1;
  int n = 0;
  for (const char *p = name; *p; p++) {
    if (*p < '0' || *p > '9') return -1;
    n = n * 10 + (*p - '0');
  }
  return n < DIRINFO_MAXCOUNT ? n : -1;
}

// The child in slot i, made (numbered, without a name) when missing and `make` is set.
// REQUIRES: d->lock held.
dirinfo_t *slot_child(dirinfo_t *d, int i, bool make) {
  auto c = static_cast<dirinfo_t *>(pbuf_getat(d->children, i));
  if (c || !make) return c;
  if (!d->children) d->children = pbuf_create(16, 0, record_free);
  // Without a name the record is written by its index, see append_dirname.
  c = record_create(d, i, nullptr);
  pbuf_putat(d->children, i, c);
  return c;
}

// A snapshot: the lock is released again before the caller compares the value.
int count_of(dirinfo_t *d) {
  kyt::MutexLock hold(d->lock);
  return d->count;
}

// A record's directory name: its own, or its index as 3 digits.
void append_dirname(vbuf_t *out, const dirinfo_t *d) {
  if (d->name) {
    vbuf_append(out, d->name);
  } else {
    // Index 5 becomes "005".
    vbuf_appendint0(out, d->index, 3);
  }
}

// Makes the directory at `path` when missing and `create` is set; false when it is missing then.
bool ensure_dir(const char *path, bool create) {
  struct stat st;
  // lstat does not follow links, so a symbolic link to a directory counts as no directory here.
  if (lstat(path, &st) == 0) return S_ISDIR(st.st_mode);
  if (!create) return false;
  // EEXIST counts as success, since another thread or process may have made the directory after
  // the lstat.
  if (mkdir(path, 0700) == 0 || errno == EEXIST) return true;
  xlog(XLOG_ERROR, "%s: Can't create directory %s: %s\n", "dirinfo_getfilename2", path,
       std::strerror(errno));
  return false;
}

// The first third-level record below `root` with room for a file, made on the way.
dirinfo_t *first_leaf(dirinfo_t *root) {
  // Holds one lock at a time. A child pointer stays valid after its parent's lock is released
  // because records live until dirinfo_clear. Once 000/000/000 has 256 files the search moves on
  // to 000/000/001; NULL comes only when all 256 * 256 * 256 leaves are full.
  for (int i = 0; i < DIRINFO_MAXCOUNT; i++) {
    dirinfo_t *l1;
    {
      kyt::MutexLock hold(root->lock);
      l1 = slot_child(root, i, true);
    }
    for (int j = 0; j < DIRINFO_MAXCOUNT; j++) {
      dirinfo_t *l2;
      {
        kyt::MutexLock hold(l1->lock);
        l2 = slot_child(l1, j, true);
      }
      for (int k = 0; k < DIRINFO_MAXCOUNT; k++) {
        dirinfo_t *l3;
        {
          kyt::MutexLock hold(l2->lock);
          l3 = slot_child(l2, k, true);
        }
        if (count_of(l3) < DIRINFO_MAXCOUNT) return l3;
      }
    }
  }
  return nullptr;
}

}  // namespace

extern "C" {

void dirinfo_init(void) {
  for (int i = 0; i < kRoots; i++) {
    // The last root has index kBases, which dirinfo_find refuses, so no caller reaches "dlr_in" by
    // base type.
    if (!roots[i]) roots[i] = record_create(nullptr, i, i < kBases ? kBaseNames[i] : "dlr_in");
  }
}

void dirinfo_clear(void) {
  for (dirinfo_t *&r : roots) {
    record_free(r);
    r = nullptr;
  }
}

dirinfo_t *dirinfo_find(int base) { return base >= 0 && base < kBases ? roots[base] : nullptr; }

const char *dirinfo_basename(int base) {
  return base >= 0 && base < kBases ? kBaseNames[base] : nullptr;
}

dirinfo_t *dirinfo_get_parent(dirinfo_t *d) { return d ? d->parent : nullptr; }

dirinfo_t *dirinfo_getchild(dirinfo_t *d, const char *name) {
  if (!d || !name) return nullptr;
  xlog(XLOG_DEBUG2, "%s: Looking for child `%s' in dir %p\n", __func__, name,
       static_cast<void *>(d));
  const int n = slot_of(name);
  kyt::MutexLock hold(d->lock);
  if (n >= 0) {
    if (auto c = static_cast<dirinfo_t *>(pbuf_getat(d->children, n))) {
      xlog(XLOG_DEBUG2, "%s: Child `%s' has index %ld in dir %p\n", __func__, name,
           static_cast<long>(n), static_cast<void *>(d));
      return c;
    }
    if (!d->children) d->children = pbuf_create(16, 0, record_free);
    // The name found on disk is kept, so a directory "7" is later written as "7" and not "007". A
    // slot already taken was returned above, whatever its spelling.
    dirinfo_t *c = record_create(d, n, name);
    pbuf_putat(d->children, n, c);
    xlog(XLOG_DEBUG2, "%s: Dir %p with children at %p gets new child %p at index %d\n", __func__,
         static_cast<void *>(d), static_cast<void *>(d->children), static_cast<void *>(c), n);
    return c;
  }
  // A named directory is met again by every clean-up walk: one record per name.
  for (int i = 0; i < pbuf_size(d->named); i++) {
    auto c = static_cast<dirinfo_t *>(pbuf_getat(d->named, i));
    if (c && std::strcmp(c->name, name) == 0) return c;
  }
  if (!d->named) d->named = pbuf_create(4, 0, record_free);
  // Index -1 marks a record that has no slot; it is found by comparing names only.
  dirinfo_t *c = record_create(d, -1, name);
  pbuf_append(d->named, c);
  xlog(XLOG_DEBUG2, "%s: Dir %p gets new child %s at %p\n", __func__, static_cast<void *>(d), name,
       static_cast<void *>(c));
  return c;
}

void dirinfo_addchild(dirinfo_t *d) {
  if (!d) return;
  kyt::MutexLock hold(d->lock);
  d->count++;
  xlog(XLOG_DEBUG2, "%s: Found a file for dir %p, new count %d\n", __func__, static_cast<void *>(d),
       d->count);
}

void dirinfo_unlink(dirinfo_t *d, const char *path) {
  if (!path) return;
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno != ENOENT) {
      xlog(XLOG_DEBUG, "%s: Unlinking %s, stat returned %d, errno %d\n", __func__, path, -1, errno);
    }
    return;
  }
  // The count drops only after a successful deletion, so a failed one leaves the record in step
  // with the disk.
  if (ovk_unlink(path) != 0) return;
  if (!d) return;
  kyt::MutexLock hold(d->lock);
  // Files never counted in may be deleted too; the count stops at 0.
  if (d->count > 0) d->count--;
  xlog(XLOG_DEBUG2, "%s: Removing file %s from dir %p, new count %d\n", __func__, path,
       static_cast<void *>(d), d->count);
}

dirinfo_t *dirinfo_getfilename2(const char *spool, int base, const char *basepart, int id,
                                const char *idtext, vbuf_t *out, bool create) {
  const char *basename = dirinfo_basename(base);
  dirinfo_t *root = dirinfo_find(base);
  if (!out) return nullptr;
  vbuf_init(out);
  if (!basename || !root) return nullptr;
  if (spool) {
    vbuf_append(out, spool);
    vbuf_appendbyte(out, '/');
  }
  vbuf_append(out, basename);
  if (!ensure_dir(out->ptr, create)) return nullptr;
  dirinfo_t *leaf = first_leaf(root);
  if (!leaf) return nullptr;
  // first_leaf returns a record exactly three levels below the root, so both parents exist. Names
  // and indexes never change after creation and are read without locks.
  const dirinfo_t *levels[] = {leaf->parent->parent, leaf->parent, leaf};
  for (const dirinfo_t *level : levels) {
    vbuf_appendbyte(out, '/');
    append_dirname(out, level);
    // mkdir makes one level only, so each directory is ensured before the next name is appended.
    if (!ensure_dir(out->ptr, create)) return nullptr;
  }
  vbuf_appendbyte(out, '/');
  if (basepart) vbuf_append(out, basepart);
  vbuf_appendbyte(out, '-');
  if (idtext) {
    vbuf_append(out, idtext);
  } else {
    // Id 42 gives "00000042".
    vbuf_appendint0(out, id, 8);
  }
  vbuf_append(out, ".dat");
  struct stat st;
  // The file itself is not made here. One that already exists is not counted again, and a mere
  // look-up without create never counts.
  if (create && lstat(out->ptr, &st) != 0) dirinfo_addchild(leaf);
  xlog(XLOG_DEBUG, "%s: type %d basename %s id %d -> `%s', dir at %p\n", __func__, base,
       basepart ? basepart : "", id, out->ptr, static_cast<void *>(leaf));
  return leaf;
}

}  // extern "C"
