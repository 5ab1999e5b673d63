// queues.dat, read once at start-up, and the emptying of every queue at shutdown.
#include "connector/queue.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <kyt/memory.h>
#include "connector/connectorqueue.h"
#include "connector/connectortype.h"
#include "foundation/dirs.h"
#include "foundation/hex.h"
#include "foundation/log.h"
#include "foundation/matcher.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dirinfo.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"

namespace {

// Keys whose values are hexadecimal texts of at most QUEUES_MAX_HEX_DIGITS digits.
bool hex_text_key(int key) {
  return key == 5 || key == 11 || key == 115 || key == 116 || key == 171;
}

// Text keywords that have a cached place: a number there is still their text.
bool text_key(int key) { return qe_option_place(key) == QE_PLACE_CACHED_TEXT; }

// The whole text as a decimal number (an optional sign, then digits only).
bool whole_decimal(const char *text, int *out) {
  if (!*text) return false;
  errno = 0;
  char *end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || end == text) return false;
  // A long can be wider than 32 bits: 3000000000 then parses without ERANGE but is refused here,
  // and so stays text.
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// Gathers key and value lines into one pending entry and hands it over when the entry ends. qe_ is
// null between entries and is created by the first line with a usable key, so several blank lines
// in a row queue nothing.
class Loader {
 public:
  Loader(const std::string &path, dirinfo_t *dirinfo) : path_(path), dirinfo_(dirinfo) {}

  void line(const char *key_text, const char *value) {
    char *end = nullptr;
    const long key = std::strtol(key_text, &end, 10);
    // Trailing characters, as in 12x, zero, negatives and keys beyond 32 bits drop the line before
    // an entry is created for it.
    if (*end != '\0' || key <= 0 || key > INT32_MAX) return;
    if (!qe_) qe_ = qe_create();
    set(static_cast<int>(key), value);
  }

  // An empty line, or the end of the file: the pending entry goes to its queue.
  void end_of_entry() {
    if (!qe_) return;
    dirinfo_addchild(dirinfo_);
    count_ += queues_insert(qe_);
    // The entry now belongs to the queues; without this reset the next line would write into it.
    qe_ = nullptr;
  }

  int count() const { return count_; }

 private:
  void set(int key, const char *value) {
    const int len = static_cast<int>(std::strlen(value));
    if (hex_text_key(key) || key == DORV_KEY_UDH) {
      // The limit is tested before decoding because it bounds the buffer below: 1024 digits give
      // 512 bytes, and the array holds 513. Only this key is lost; the entry goes on.
      if (len > QUEUES_MAX_HEX_DIGITS) {
        xlog(XLOG_WARNING, "%s: Refusing key %d of %d hexadecimal digits (at most %d) in %s\n",
             "queues_loadfile", key, len, QUEUES_MAX_HEX_DIGITS, path_.c_str());
        return;
      }
      char bytes[QUEUES_MAX_HEX_DIGITS / 2 + 1];
      const int n = hex_decode2(value, bytes, len);
      if (key == DORV_KEY_UDH) {
        // A second header line replaces the first, whose header is freed here.
        udh_free(qe_->udh);
        int consumed = 0;
        qe_->udh = udh_parse(udh_create(UDH_FLAG_FORCE_CONCAT), bytes, &consumed, n);
      } else {
        qe_option_add2(qe_, key, bytes, n);
      }
      return;
    }
    if (key == DORV_KEY_MESSAGE) {
      qe_set_message_from_hex(qe_, value, len);
      return;
    }
    // The id is kept as written: a UUID must stay the key of its stored record.
    if (key == DORV_KEY_ID) {
      qe_set_id_text(qe_, value, len);
      return;
    }
    int number = 0;
    // For a key without a cached text place, 007 is added as the integer 7. The two extreme 32-bit
    // values are not added as integers but fall through to the text form below, as does anything
    // that is not a whole number.
    if (!text_key(key) && whole_decimal(value, &number) && number != INT32_MIN &&
        number != INT32_MAX) {
      qe_option_addint(qe_, key, number);
      return;
    }
    qe_option_add2(qe_, key, value, len);
  }

  std::string path_;
  dirinfo_t *dirinfo_;
  QE *qe_ = nullptr;
  int count_ = 0;
};

// The range covers tab, newline, vertical tab, form feed and carriage return. An empty line is
// blank too, as the loop then has nothing to reject.
bool blank(const vbuf_t *line) {
  for (char c : kyt::view(line)) {
    if (c != ' ' && (c < '\t' || c > '\r')) return false;
  }
  return true;
}

}  // namespace

extern "C" {

int queues_loadfile(const char *dirname, const char *filename, struct dirinfo_s *dirinfo) {
  if (!filename) return 0;
  std::string path = dirname ? std::string(dirname) + "/" + filename : std::string(filename);
  FILE *fp = std::fopen(path.c_str(), "re");
  if (!fp) {
    xlog(XLOG_DEBUG, "%s: No queues to load, file %s\n", __func__, path.c_str());
    return 0;
  }
  xlog(XLOG_INFO, "%s: Loading queue from `%s'\n", __func__, path.c_str());
  regexp_matcher_t matcher;
  if (matcher_init(&matcher, REGEXP_MATCHER_WORD_WORD) < 0) {
    matcher_destroy(&matcher);
    std::fclose(fp);
    return -1;
  }
  Loader loader(path, dirinfo);
  kyt::StackVbuf<512> line;
  while (vbuf_gets2(line.get(), fp, 0) >= 0) {
    if (blank(line.get())) {
      loader.end_of_entry();
      continue;
    }
    // A usable match yields three results, the whole and its two words; other lines are skipped
    // without ending the entry.
    if (matcher_match(&matcher, line.c_str()) < 3) continue;
    loader.line(matcher_result(&matcher, 1), matcher_result(&matcher, 2));
  }
  loader.end_of_entry();
  matcher_destroy(&matcher);
  std::fclose(fp);
  // Removal follows the insertions: a file left behind would queue the same messages again at the
  // next start. A failure is only logged, and the count is still returned.
  if (ovk_unlink(path.c_str()) != 0 && errno != ENOENT) {
    xlog(XLOG_ERROR, "%s: Can't remove %s: %s\n", __func__, path.c_str(), std::strerror(errno));
  }
  periodic_log("loaded message", nullptr);
  return loader.count();
}

void queues_load(void) {
  const time_t start = get_timing_secs(nullptr);
  const std::string path = kyt::installation_path("queues.dat");
  const int n = queues_loadfile(nullptr, path.c_str(), nullptr);
  xlog(XLOG_DEBUG, "%s: Done in %ld seconds, %d entries\n", __func__,
       static_cast<long>(get_timing_secs(nullptr) - start), n);
}

void queue_clear(struct connectorchild_s *cc, list_t *queue, int flush) {
  if (!queue) return;
  list_lock(queue);
  if (cc && cc->nameno) {
    xlog(XLOG_DEBUG2, "%s: %s clear list at %p with %d elements\n", __func__, cc->nameno,
         static_cast<void *>(queue), list_size(queue));
  } else {
    xlog(XLOG_DEBUG2, "%s: clear list at %p with %d elements\n", __func__,
         static_cast<void *>(queue), list_size(queue));
  }
  connector_t *c = cc ? cc->connector : nullptr;
  // Saving must come before freeing, and the list lock is held until the list is empty.
  while (auto qe = static_cast<QE *>(list_extractfirst(queue))) {
    if (flush) qe_db_save(c, qe, nullptr);
    qe_free2(qe, 0);
  }
  list_unlock(queue);
}

void queue_clear_list(void *list, void *argument) {
  auto arg = static_cast<queue_clear_arg_t *>(argument);
  auto queue = static_cast<list_t *>(list);
  queue_clear(arg ? arg->cc : nullptr, queue, arg ? arg->flush : 0);
  list_destroy(queue);
}

void queues_flush(int flush) {
  for (int i = 0; i < pbuf_size(connectors); i++) {
    auto c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    if (!c) continue;
    bool removed;
    {
      // The inner scope releases flaglock before the queue work, so it is not held while queuelock
      // is taken.
      kyt::MutexLock guard(c->flaglock);
      removed = c->flags2 & CONNECTOR_FLAG2_REMOVED;
    }
    if (removed) continue;
    xlog(XLOG_DEBUG, "%s: %s flushing queues\n", __func__, c->name);
    // Parts held for merging are queued entries too: they are saved and freed like the rest.
    connector_merge_requeue(c);
    queue_clear(c->dummychild, c->unrouted, flush);
    queue_clear_arg_t arg{c->dummychild, flush};
    kyt::MutexLock guard(c->queuelock);
    __atomic_store_n(&c->shared_queue, nullptr, __ATOMIC_RELEASE);  // destroyed below
    // Raised after the pointer is cleared, with release order: a thread that acquires the new
    // count also sees that store.
    __atomic_add_fetch(&c->queues_flushed, 1, __ATOMIC_RELEASE);
    // The walk destroys each list but leaves the tree pointing at them, so the tree is cleared
    // before queuelock is let go.
    tree_foreach(c->queues, queue_clear_list, &arg);
    tree_clear(c->queues);
  }
  orphans_flush(flush);
}

}  // extern "C"
