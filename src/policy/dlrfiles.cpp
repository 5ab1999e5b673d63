// Delivery-report records from the two legacy file formats read at start (dlrs.dat in the
// installation directory, one file per record in the spool tree) and the XML export of every
// record.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <kyt/memory.h>
#include "foundation/dirs.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dirinfo.h"
#include "message/persist.h"
#include "message/storesettings.h"
#include "policy/dlr-db.h"
#include "policy/dlrcache.h"
#include "policy/dlrtype.h"

namespace {

// Characters of a legacy line that count; the rest of a longer line is passed over.
constexpr size_t kLineMax = 255;

// Reads one line of at most kLineMax characters without its line end; the rest of a longer line
// is skipped, so that it never passes for a line of its own. False at the end of the file.
bool read_line(FILE *fp, std::string &line) {
  line.clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(fp)) != EOF) {
    any = true;
    if (c == '\n') return true;
    if (line.size() < kLineMax) line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return any;
}

void strip_cr(std::string &line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

// A decimal number at the start of `text` (at least one digit); false without one or when it
// does not fit.
template <typename T>
bool leading_decimal(std::string_view text, T *out) {
  T v{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr == text.data() || text.front() == '-') return false;
  *out = v;
  return true;
}

void set_text(dlr_t *d, char **field, std::string_view value) {
  const std::string copy(value);
  dlr_replace_text(d, field, copy.c_str());
}

// The fields of a dlrs.dat record, by line.
void set_dat_field(dlr_t *d, int n, std::string_view v) {
  switch (n) {
    case 0:
      set_text(d, &d->id, v);
      break;
    case 1:
      leading_decimal(v, &d->created);
      break;
    case 2:
      leading_decimal(v, &d->expires);
      break;
    case 3:
      set_text(d, &d->destaddr, v);
      break;
    case 4:
      set_text(d, &d->keyword, v);
      break;
    case 5:
      set_text(d, &d->keywordin, v);
      break;
    case 6:
      set_text(d, &d->connectorname, v);
      break;
    case 7:
      set_text(d, &d->route, v);
      break;
    case 8:
      set_text(d, &d->xusername, v);
      break;
    case 9:
      leading_decimal(v, &d->flags);
      break;
    default:
      break;
  }
}

// Indexes a legacy record and writes it to the store: 0 once it is stored (or, without
// PERSISTDLRS, kept until the flush at shutdown), else the store's result. A record of an id
// already tracked is dropped, the tracked one kept.
int keep_legacy(dlr_t *d) {
  if (d->id && *d->id) {
    kyt::MutexLock hold(kyt::dlr::lock());
    if (kyt::dlr::find_id_locked(d->id)) {
      dlr_free(d);
      return 0;
    }
  }
  d->flags |= DLR_FLAG_SAVE;
  return dlr_save(d);
}

// A spool file waiting for dlr_import.
struct FileInfo {
  struct dirinfo_s *dir;
  std::string path;
};

struct Pending {
  mutex_t *lock = mutex_create();
  std::vector<FileInfo> files;
};

Pending &pending() {
  static Pending *p = new Pending;
  return *p;
}

// At most one line a second for each of the lines repeated per file.
bool log_due(time_t *last) {
  const time_t now = xgetsecs2(__func__);
  if (*last == now) return false;
  *last = now;
  return true;
}

}  // namespace

namespace kyt::dlr {

int read_dlrs_dat(FILE *fp, const char *path, int *records) {
  if (records) *records = 0;
  if (!fp) return 0;
  std::string line;
  int stored = 0, failed = 0;
  bool old_format = false;
  dlr_t *d = nullptr;
  int fields = 0;  // lines of the record read so far
  auto finish = [&]() {
    if (keep_legacy(d) == 0) {
      stored++;
    } else {
      failed++;
    }
    d = nullptr;
    fields = 0;
  };
  while (read_line(fp, line)) {
    strip_cr(line);
    const bool marked = !line.empty() && line[0] == '!';
    const std::string_view value = marked ? std::string_view(line).substr(1) : std::string_view();
    if (!d) {
      if (!marked) {
        kyt::Vbuf text;
        xlog(XLOG_DLR | XLOG_ERROR, "%s: ignoring %s with old format: %s\n", __func__, path,
             dlr_logtext(text.get(), line.c_str()));
        old_format = true;
        break;
      }
      d = dlr_create();
      set_dat_field(d, fields++, value);
    } else if (fields < 10) {
      // A record ended early: what it has is kept, the line dropped.
      if (!marked) {
        finish();
        continue;
      }
      set_dat_field(d, fields++, value);
    } else if (!marked) {
      finish();  // the separator
    }
  }
  if (d && fields < 10) {
    dlr_free(d);  // cut short by the end of the file
  } else if (d) {
    finish();
  }
  if (records) *records = stored;
  if (old_format) return -1;
  return failed > 0 ? -2 : 0;
}

dlr_t *read_spool_file(FILE *fp, const char *path, struct dirinfo_s *dir) {
  if (!fp || !path) return nullptr;
  dlr_t *d = dlr_create();
  std::string_view name(path);
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  if (name.rfind("dlr-", 0) == 0) name.remove_prefix(4);
  name = name.substr(0, name.find('.'));
  set_text(d, &d->id, name);
  d->filename = xstrdup(path);
  d->dirinfo = dir;
  struct Text {
    const char *name;
    char *dlr_t::*field;
  };
  static constexpr Text kTexts[] = {{"sourceaddr", &dlr_t::sourceaddr},
                                    {"destaddr", &dlr_t::destaddr},
                                    {"keyword", &dlr_t::keyword},
                                    {"keywordin", &dlr_t::keywordin},
                                    {"connector", &dlr_t::connectorname},
                                    {"route", &dlr_t::route},
                                    {"username", &dlr_t::xusername},
                                    {"dlraddress", &dlr_t::dlraddress},
                                    {"dlrpid", &dlr_t::dlrpid}};
  struct Time {
    const char *name;
    time_t dlr_t::*field;
  };
  static constexpr Time kTimes[] = {{"created", &dlr_t::created},
                                    {"expires", &dlr_t::expires},
                                    {"expired", &dlr_t::expired},
                                    {"submitted", &dlr_t::submitted},
                                    {"done", &dlr_t::donets}};
  std::string line;
  while (read_line(fp, line)) {
    strip_cr(line);
    const std::string_view l(line);
    auto value_of = [&l](const char *key, std::string_view *v) {
      const size_t k = std::strlen(key);
      if (l.size() < k + 2 || l.compare(0, k, key) != 0 || l[k] != ':' || l[k + 1] != ' ') {
        return false;
      }
      *v = l.substr(k + 2);
      return true;
    };
    std::string_view v;
    if (value_of("status", &v)) {
      int status = 0;
      if (leading_decimal(v, &status)) d->status = static_cast<dlrvalue_t>(status);
      continue;
    }
    if (value_of("flags", &v)) {
      leading_decimal(v, &d->flags);
      continue;
    }
    bool done = false;
    for (const Time &t : kTimes) {
      if (!done && value_of(t.name, &v)) {
        leading_decimal(v, &(d->*t.field));
        done = true;
      }
    }
    if (done || value_of("state", &v)) continue;
    if (value_of("destaddrin", &v)) {
      vbuf_init(&d->destaddrin->address);
      vbuf_append2(&d->destaddrin->address, v.data(), static_cast<int>(v.size()));
      continue;
    }
    for (const Text &t : kTexts) {
      if (!done && value_of(t.name, &v)) {
        set_text(d, &(d->*t.field), v);
        done = true;
      }
    }
  }
  return d;
}

void read_legacy_dat() {
  char *path = kytdir_path("dlrs.dat");
  FILE *fp = std::fopen(path, "r");
  if (!fp) {
    ovk_free(path);
    return;
  }
  int records = 0;
  const int rc = read_dlrs_dat(fp, path, &records);
  std::fclose(fp);
  xlog(XLOG_DLR | XLOG_INFO, "%s: %d records read from %s\n", __func__, records, path);
  if (rc == -1) {
    // Not read (or not wholly): kept aside for a look rather than lost.
    const std::string broken = std::string(path) + ".broken";
    if (std::rename(path, broken.c_str()) == 0) {
      xlog(XLOG_DLR | XLOG_ERROR, "%s: %s not read, renamed to %s\n", __func__, path,
           broken.c_str());
    } else {
      xlog(XLOG_DLR | XLOG_ERROR, "%s: %s not read, can't rename it: %s\n", __func__, path,
           std::strerror(errno));
    }
  } else if (rc == 0) {
    if (std::remove(path) != 0) {
      xlog(XLOG_DLR | XLOG_WARNING, "%s: can't remove %s: %s\n", __func__, path,
           std::strerror(errno));
    }
  } else {
    xlog(XLOG_DLR | XLOG_ERROR, "%s: records of %s could not be stored, the file stays\n", __func__,
         path);
  }
  ovk_free(path);
}

}  // namespace kyt::dlr

extern "C" {

void dlr_load(const char *path, struct dirinfo_s *dirinfo) {
  if (!path) return;
  static time_t last = 0;
  Pending &p = pending();
  bool log;
  {
    kyt::MutexLock hold(p.lock);
    p.files.push_back(FileInfo{dirinfo, path});
    log = log_due(&last);
  }
  if (log) xlog(XLOG_DLR | XLOG_DEBUG, "%s: stored DLR file name for loading\n", __func__);
}

int dlr_import(int convert) {
  if (dlr_db_loadall(convert ? 0 : 1) != 0) {
    xlog(XLOG_DLR | XLOG_ERROR, "%s: could not load the stored delivery reports\n", __func__);
    return -1;
  }
  std::vector<FileInfo> files;
  {
    Pending &p = pending();
    kyt::MutexLock hold(p.lock);
    files.swap(p.files);
  }
  const int saved = persistfiles;
  persistfiles = convert;
  static time_t last = 0;
  for (const FileInfo &f : files) {
    // dlr_do_load: a file that cannot be opened stays where it is and gives no record.
    FILE *fp = std::fopen(f.path.c_str(), "r");
    if (!fp) {
      xlog(XLOG_DLR | XLOG_DEBUG, "%s: could not open file %s\n", "dlr_do_load", f.path.c_str());
      continue;
    }
    dlr_t *d = kyt::dlr::read_spool_file(fp, f.path.c_str(), f.dir);
    std::fclose(fp);
    if (!d) continue;
    // Only a conversion deletes the file, and only once its record is stored; otherwise the file
    // goes with the record.
    if (keep_legacy(d) == 0 && convert) dirinfo_unlink(f.dir, f.path.c_str());
    if (log_due(&last)) xlog(XLOG_DLR | XLOG_DEBUG, "%s: loaded DLR into the database\n", __func__);
  }
  persistfiles = saved;
  return 0;
}

void dlr_export(FILE *fp) {
  xlog(XLOG_DLR | XLOG_INFO, "%s: enter\n", __func__);
  if (!fp) return;
  std::vector<dlr_t *> all;
  kyt::dlr::for_each_id([&all](dlr_t *d) { all.push_back(d); });
  kyt::Vbuf out;
  for (const dlr_t *d : all) {
    vbuf_t *b = out.get();
    vbuf_init(b);
    vbuf_append(b, "<dlr>\n");
    persist_appendxml_string(b, "id", d->id);
    persist_appendxml_int(b, "status", d->status);
    persist_appendxml_int(b, "flags", d->flags);
    persist_appendxml_time(b, "created", d->created);
    persist_appendxml_time(b, "expires", d->expires);
    persist_appendxml_time(b, "expired", d->expired);
    persist_appendxml_time(b, "submitted", d->submitted);
    persist_appendxml_time(b, "donets", d->donets);
    persist_appendxml_string(b, "sourceaddr", d->sourceaddr);
    for (const auto &[a, name, ton, npi] :
         {std::tuple{d->sourceaddrin, "sourceaddrin", "sourceaddrton", "sourceaddrnpi"},
          std::tuple{d->destaddrin, "destaddrin", "destaddrton", "destaddrnpi"}}) {
      if (a == d->destaddrin) persist_appendxml_string(b, "destaddr", d->destaddr);
      if (!a) continue;
      persist_appendxml_vbuf(b, name, &a->address);
      persist_appendxml_int(b, ton, a->ton);
      persist_appendxml_int(b, npi, a->npi);
    }
    persist_appendxml_string(b, "keyword", d->keyword);
    persist_appendxml_string(b, "keywordin", d->keywordin);
    persist_appendxml_string(b, "connectorname", d->connectorname);
    persist_appendxml_string(b, "route", d->route);
    persist_appendxml_string(b, "xusername", d->xusername);
    persist_appendxml_string(b, "dlraddress", d->dlraddress);
    persist_appendxml_string(b, "dlrpid", d->dlrpid);
    persist_appendxml_string(b, "pluginarg", d->pluginarg);
    vbuf_append(b, "</dlr>\n");
    std::fwrite(vbuf_notnull(b), 1, vbuf_length(b), fp);
  }
  xlog(XLOG_DLR | XLOG_INFO, "%s: done\n", __func__);
}

}  // extern "C"
