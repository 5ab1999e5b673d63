// The legacy spool tree's walk, start-up load and daily clean-up, and the kyt.xml importer.
#include "server/spooltree.h"

#include <dirent.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

#include <kyt/memory.h>
#include "connector/connectorqueue.h"
#include "connector/queue.h"
#include "foundation/dirs.h"
#include "foundation/hex.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "message/storesettings.h"
#include "policy/dlrtype.h"
#include "policy/kwsession-db.h"
#include "policy/kwsession.h"
#include "policy/routelisttype.h"
#include "policy/sat-db.h"
#include "policy/satpriv.h"

namespace {

// The spool tree is three levels deep below its bases; anything much deeper is not ours.
constexpr int kMaxDepth = 32;
// One day in seconds, measured between the end of one clean-up and the start of the next.
constexpr time_t kCleanupInterval = 86400;
// An hour's grace in seconds: a directory just created for a file about to be written is empty too
// and must not be removed.
constexpr time_t kEmptyDirAge = 3600;

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// A path without a slash is returned whole: "qe/3" gives "3" and "qe" gives "qe". The result is a
// view into the argument, so it must not outlive it.
std::string_view last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The spool directory the walks start from: SPOOLDIR, else <installation directory>/spool.
std::string spool_root() {
  // A set but empty SPOOLDIR still counts as set, since only the pointer is tested.
  if (spooldir) return spooldir;
  return kyt::installation_path("spool");
}

// Per-walk data the callbacks share beyond persistinfo_t.
struct WalkData {
  size_t spoollen = 0;  // the spool root's length: kinds are told from the path below it
};

// ---------------------------------------------------------------------------------------------
// Kind tracking

void *kind_pre(persistinfo_t *pi, const char *path) {
  xlog(XLOG_DEBUG2, "%s: descending into %s, filetype=%d, level=%d\n", "persist_load_pre", path,
       pi->filetype, pi->level);
  // Set by walk_init and measured from the spool root, even when the walk starts at a directory
  // below it.
  const auto *walk = static_cast<const WalkData *>(pi->private_);
  const std::string_view p(path);
  // The path below the spool directory: a spool directory that is itself named "qe", or lies
  // under a directory named "sat", says nothing about the kind.
  const std::string_view rel =
      walk && p.size() > walk->spoollen ? p.substr(walk->spoollen + 1) : std::string_view();
  // No kind is known yet, so this directory may set one. With spool root /s, the path /s/qe gives
  // PI_QE at level 1, and /s/qe/3 then takes the lower branch and becomes level 2. kind_post
  // undoes each step, so the two must be called in pairs.
  if (pi->filetype == PI_NONE) {
    pi->dirinfo = nullptr;
    // The spool root itself has no kind; its subdirectories are judged one by one.
    if (rel.empty()) return nullptr;
    const std::string_view name = last_component(rel);
    // The size test keeps the subtraction from wrapping when there is no parent: for "qe" both
    // sizes are 2 and the parent becomes empty. For "sat/p1" it is 6 - 2 - 1 = 3 characters,
    // "sat".
    const std::string_view parent =
        last_component(rel.substr(0, rel.size() > name.size() ? rel.size() - name.size() - 1 : 0));
    // The kind starts at the pool's directory, not at "sat", because the pool is found by the
    // directory's name. "sat" itself matches no branch and stays PI_NONE, which lets its
    // subdirectories get here.
    if (rel.size() > name.size() && parent == "sat") {
      pi->satpool = satpool_find(std::string(name).c_str());
      pi->filetype = PI_SAT;
      pi->level = 1;
    } else if (name == "qe" || name == "dlr" || name == "kwsession" || name == "leveldb") {
      pi->filetype = name == "qe"          ? PI_QE
                     : name == "dlr"       ? PI_DLR
                     : name == "kwsession" ? PI_KWSESSION
                                           : PI_LEVELDB;
      pi->level = 1;
      pi->dirinfo = name == "qe"          ? dirinfo_find(DIRINFO_BASE_QE)
                    : name == "dlr"       ? dirinfo_find(DIRINFO_BASE_DLR)
                    : name == "kwsession" ? dirinfo_find(DIRINFO_BASE_KWSESSION)
                                          : nullptr;
    }
    return nullptr;
  }
  // Below a base the kind is inherited, whatever the directory is called. Only the depth and the
  // directory record move on.
  pi->level++;
  if (pi->dirinfo)
    pi->dirinfo = dirinfo_getchild(pi->dirinfo, std::string(last_component(p)).c_str());
  return nullptr;
}

// Reverses kind_pre when the walk leaves a directory. A directory without a kind did not raise the
// level, so it returns before lowering it.
void kind_post(const char *path, persistinfo_t *pi) {
  xlog(XLOG_DEBUG2, "%s: done with %s, type %d, level %d\n", "persist_load_post", path,
       pi->filetype, pi->level);
  if (pi->filetype == PI_NONE) return;
  // The level is compared before it is lowered. Leaving /s/qe/3 takes it from 2 to 1 and keeps the
  // kind; leaving /s/qe finds 1 and clears kind and pool, so the next base starts afresh.
  if (pi->level-- == 1) {
    pi->filetype = PI_NONE;
    pi->satpool = nullptr;
  }
  pi->dirinfo = dirinfo_get_parent(pi->dirinfo);
}

// ---------------------------------------------------------------------------------------------
// Start-up load

void *load_pre(persistinfo_t *pi, const char *path) { return kind_pre(pi, path); }

void load_post(const char *path, persistinfo_t *pi, void *) { kind_post(path, pi); }

void load_file(const char *path, const char *name, persistinfo_t *pi) {
  xlog(XLOG_DEBUG2, "%s: checking %s (name part `%s'), filetype %d, level %d\n",
       "persist_load_file", path, name, pi->filetype, pi->level);
  persist_file_t kind = pi->filetype;
  // Outside the known bases the name's prefix decides. The result goes into a local variable, as
  // pi->filetype holds for the whole directory and must not change because of one file.
  if (kind == PI_NONE) {
    if (starts_with(name, "qe-")) kind = PI_QE;
    if (starts_with(name, "dlr-")) kind = PI_DLR;
  }
  // Each file is counted, including body files and those of no known kind, because dirinfo_unlink
  // takes a file off the same record when it is removed later.
  dirinfo_addchild(pi->dirinfo);
  switch (kind) {
    case PI_QE: {
      // Not a queue entry of its own, so it is counted above but not loaded.
      if (starts_with(name, "body-")) return;
      const int n = queues_loadfile(nullptr, path, pi->dirinfo);
      // Only a positive result is added, so that a negative return cannot lower the total.
      if (n > 0) pi->nentries += n;
      return;
    }
    case PI_DLR:
      dlr_load(path, pi->dirinfo);
      return;
    case PI_SAT:
      satentry_load(pi->satpool, path, pi->now);
      return;
    case PI_KWSESSION:
      kwsession_load(path, pi->dirinfo);
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------------------------
// Clean-up

// Whether a clean-up has run, and when (monotonic seconds). The housekeeping loop's thread only.
bool cleaned_once = false;
// Means something only together with cleaned_once. Monotonic time can be less than a day soon
// after boot, and a 0 here would then pass for a recent clean-up.
time_t last_cleanup = 0;

// One per directory being walked: clean_pre creates it, clean_entry clears `empty`, and clean_post
// reads and deletes it.
struct DirMark {
  bool empty = true;
};

// The mark has to be returned, since persist_recurse2 passes this value on to clean_entry and
// clean_post for the same directory.
void *clean_pre(persistinfo_t *pi, const char *path) {
  kind_pre(pi, path);
  return new DirMark;
}

// Runs for each entry before its type is known, so subdirectories and links count as well. A
// directory whose last file goes in this walk therefore still counts as filled, and can be removed
// by a later walk at the earliest.
void clean_entry(persistinfo_t *, void *object) {
  if (object) static_cast<DirMark *>(object)->empty = false;
}

// Age is judged by the modification time that persist_recurse2 has just read into pi->stbuf. With
// a limit of 864000 seconds, a file exactly that old is kept and one a second older is removed.
void clean_file(const char *path, const char *, persistinfo_t *pi) {
  if (pi->stbuf.st_mtime + pi->stalefileage >= pi->now) return;
  xlog(XLOG_DEBUG, "%s: removing forgotten spool file %s\n", "persist_clean_file", path);
  dirinfo_unlink(pi->dirinfo, path);
}

// Runs after the subdirectories are done, and for the starting directory too. The directory is
// examined afresh with lstat because pi->stbuf holds the data of some entry by now.
void clean_post(const char *path, persistinfo_t *pi, void *object) {
  auto mark = static_cast<DirMark *>(object);
  struct stat st;
  if (mark && mark->empty && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_mtime + kEmptyDirAge < pi->now) {
    xlog(XLOG_DEBUG, "%s: removing empty spool dir %s\n", "persist_clean_post", path);
    // A directory is no counted file: no record loses a count.
    dirinfo_unlink(nullptr, path);
  }
  delete mark;
  // Needed even when the directory has just been removed, as kind_pre has already raised the level
  // for it.
  kind_post(path, pi);
}

// `spool` is the spool root even when the walk starts below it: with root /s the length is 2, and
// kind_pre reads /s/qe from position 3 as "qe". The caller sets the callbacks and times afterwards
// and frees pi->name at the end.
void walk_init(persistinfo_t *pi, WalkData *walk, const std::string &spool) {
  *pi = persistinfo_t{};
  pi->filetype = PI_NONE;
  vbuf_init0(&pi->name);
  vbuf_append2(&pi->name, spool.data(), static_cast<int>(spool.size()));
  walk->spoollen = spool.size();
  // Only the pointer is kept, so the caller's WalkData must live as long as the walk.
  pi->private_ = walk;
  struct stat st;
  // Follows a link, since the spool root itself may be one. When it fails, dev stays 0, which
  // turns off the checks against leaving the file system.
  if (stat(spool.c_str(), &st) == 0) pi->dev = st.st_dev;
}

// ---------------------------------------------------------------------------------------------
// Import

// libxml2's first complaint about the document.
struct ParseErrors {
  std::string first;
  bool failed = false;
};

// Called by libxml2 for each complaint. Warnings are ignored, `failed` is set by any error, and
// only the first message is kept because later ones are often consequences of it.
void on_parse_error(void *arg, xmlErrorPtr error) {
  auto errors = static_cast<ParseErrors *>(arg);
  if (!error || error->level < XML_ERR_ERROR) return;
  errors->failed = true;
  if (!errors->first.empty()) return;
  std::string msg = error->message ? error->message : "unknown error";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  errors->first = "line " + std::to_string(error->line) + ": " + msg;
}

// Entities are never substituted, no DTD is loaded and nothing is fetched: a kyt.xml may come
// from another server.
constexpr int kParseOptions = XML_PARSE_NONET;

// Owns one libxml2 reader over a file, or over memory when `bytes` is given. get() is null when
// the reader could not be created, so callers test it before use.
class Reader {
 public:
  Reader(const std::string &path, const char *bytes, int len) {
    reader_ = bytes ? xmlReaderForMemory(bytes, len, "kyt.xml", nullptr, kParseOptions)
                    : xmlReaderForFile(path.c_str(), nullptr, kParseOptions);
    // libxml2 keeps the address of errors_, so the object must stay where it is. That is one
    // reason why copying is deleted; the other is that the destructor frees the reader.
    if (reader_) xmlTextReaderSetStructuredErrorHandler(reader_, on_parse_error, &errors_);
  }
  ~Reader() {
    if (reader_) xmlFreeTextReader(reader_);
  }
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  xmlTextReaderPtr get() const { return reader_; }
  const ParseErrors &errors() const { return errors_; }

 private:
  xmlTextReaderPtr reader_ = nullptr;
  ParseErrors errors_;
};

// The text of a run of nodes: text and CDATA, never the content of an entity.
std::string text_of_nodes(const xmlNode *first) {
  std::string out;
  for (const xmlNode *c = first; c; c = c->next) {
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
      out += reinterpret_cast<const char *>(c->content);
    }
  }
  return out;
}

// The text of an element.
std::string text_of(const xmlNode *n) { return text_of_nodes(n ? n->children : nullptr); }

// Whether the element carries encoding='hex' (read without expanding entities).
bool hex_encoded(const xmlNode *n) {
  // The first attribute named "encoding" decides, and only the exact lower-case value "hex"
  // counts.
  for (const xmlAttr *a = n->properties; a; a = a->next) {
    if (!a->name || std::strcmp(reinterpret_cast<const char *>(a->name), "encoding") != 0) continue;
    return text_of_nodes(a->children) == "hex";
  }
  return false;
}

// Gives an empty string where there is no name, so callers can compare the result without a null
// test.
const char *name_of(const xmlNode *n) {
  return n && n->name ? reinterpret_cast<const char *>(n->name) : "";
}

// Hexadecimal text decoded in place; an odd number of digits decodes to nothing.
std::string hex_decoded(const std::string &hex) {
  // One byte larger than the decoded text, then cut to the count returned: "4142" gets 3 bytes and
  // ends as the 2 bytes "AB".
  std::string out(hex.size() / 2 + 1, '\0');
  const int n = hex_decode2(hex.c_str(), out.data(), static_cast<int>(hex.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A leading decimal number (blanks and a sign allowed); 0 when there is none.
int64_t decimal64(const std::string &text) {
  // Cleared first, because strtoll sets errno on overflow but does not reset it on success. Text
  // after the number is ignored, so "12abc" gives 12, and a number beyond 64 bits gives 0.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  return errno == ERANGE ? 0 : static_cast<int64_t>(v);
}

int decimal32(const std::string &text) {
  const int64_t v = decimal64(text);
  // Out of range becomes 0 instead of being cut to 32 bits: 3000000000 gives 0, not a negative
  // number.
  return v < INT_MIN || v > INT_MAX ? 0 : static_cast<int>(v);
}

// Values of these keys are logged as ***. Any further key that carries a secret has to be added
// here, or import_qe writes its value to the debug log.
bool is_secret(int key) {
  return key == DORV_KEY_PASSWORD || key == DORV_KEY_NEWPASSWORD || key == DORV_KEY_AUTHCODE;
}

// Frees the old text first, so when an element is repeated the last one counts. The copy ends at
// the first zero byte.
void set_string(char **field, const std::string &text) {
  ovk_free(*field);
  *field = xstrdup(text.c_str());
}

// Starts the field afresh, so a repeated element replaces the earlier text instead of being
// appended to it.
void set_vbuf(vbuf_t *field, const std::string &text) {
  vbuf_init(field);
  vbuf_append2(field, text.data(), static_cast<int>(text.size()));
}

void set_optional(vbuf_t **field, const std::string &text) {
  vbuf_destroy(*field);
  *field = vbuf_createbuf2(text.data(), static_cast<int>(text.size()));
}

// The key of a qe field element: "num_" and a decimal number, else the keyword of the name in
// upper case (0: no keyword, stores nothing).
int qe_key_of(const char *name) {
  // "num_1234" gives 1234. A bare "num_" gives 0, which import_qe passes over silently, while
  // "num_12x" or a number beyond int gives -1, which it logs as unknown.
  if (starts_with(name, "num_")) {
    const char *digits = name + 4;
    if (!*digits) return 0;
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(digits, &end, 10);
    if (*end || errno == ERANGE || v < INT_MIN || v > INT_MAX) return -1;
    return static_cast<int>(v);
  }
  kyt::StackVbuf<64> upper(name);
  vbuf_toupper(upper.get());
  return dorv_getkey(upper.c_str());
}

// Builds one queue entry from the child elements, in any order. An unknown or empty field is
// skipped and does not fail the record, so this returns 0 throughout.
int import_qe(const xmlNode *record, time_t now) {
  QE *qe = qe_create_at(now);
  for (const xmlNode *c = record->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    const char *name = name_of(c);
    const std::string text = text_of(c);
    // Handled before the key lookup because holduntil and tries are members of the entry itself,
    // not keyword options.
    if (std::strcmp(name, "holduntil") == 0) {
      qe->holduntil.tv_sec = static_cast<time_t>(decimal64(text));
      qe->holduntil.tv_usec = 0;
      continue;
    }
    if (std::strcmp(name, "tries") == 0) {
      qe->tries = decimal32(text);
      continue;
    }
    const int key = qe_key_of(name);
    if (key < 0) {
      xlog(XLOG_DEBUG, "%s: ignoring unknown key %s\n", "persist_parsexml_qe", name);
      continue;
    }
    if (key == 0 || text.empty()) continue;
    xlog(XLOG_DEBUG2, "%s: Got value `%s' for key %d\n", "persist_parsexml_qe",
         is_secret(key) ? "***" : text.c_str(), key);
    // Decoded only now, so the log line above shows the text as it stands in the document.
    const std::string value = hex_encoded(c) ? hex_decoded(text) : text;
    const int len = static_cast<int>(value.size());
    // Replaced, not added, so that the imported value is the one the entry ends up with.
    if (key == DORV_KEY_MSGTYPE || key == DORV_KEY_STATUS) {
      qe_option_replace2(qe, key, value.data(), len);
    } else if (key == DORV_KEY_QPRIORITY) {
      qe_option_replaceint(qe, key, decimal32(value));
    } else if (key == DORV_KEY_ID) {
      // As written: a UUID id must stay the key of its stored record.
      qe_set_id_text(qe, value.data(), len);
    } else {
      qe_option_add2(qe, key, value.data(), len);
    }
  }
  // Hands the entry over to the queues; it is neither used nor freed here afterwards.
  queues_insert(qe);
  return 0;
}

// Store marks say where this server keeps a report: none of an exported one's are true here.
constexpr int kDlrStoreMarks =
    DLR_FLAG_STORED | DLR_FLAG_SAVE | DLR_FLAG_STORED_TC | DLR_FLAG_STORED_LEVELDB;

// Copies the child elements into a new report and saves it. Plain texts and times are matched
// through the two tables, the rest through the chain below; unknown names are ignored.
int import_dlr(const xmlNode *record) {
  dlr_t *d = dlr_create();
  for (const xmlNode *c = record->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    const std::string_view name = name_of(c);
    xlog(XLOG_DLR | XLOG_DEBUG2, "%s: Got child `%s'\n", "persist_parsexml_dlr", name_of(c));
    const std::string text = text_of(c);
    struct TextField {
      const char *name;
      // A pointer to member, so that a further text field needs just one more row in the table.
      char *dlr_t::*field;
    };
    static constexpr TextField kTexts[] = {{"id", &dlr_t::id},
                                           {"sourceaddr", &dlr_t::sourceaddr},
                                           {"destaddr", &dlr_t::destaddr},
                                           {"keyword", &dlr_t::keyword},
                                           {"keywordin", &dlr_t::keywordin},
                                           {"connectorname", &dlr_t::connectorname},
                                           {"route", &dlr_t::route},
                                           {"xusername", &dlr_t::xusername},
                                           {"dlraddress", &dlr_t::dlraddress},
                                           {"pluginarg", &dlr_t::pluginarg}};
    struct TimeField {
      const char *name;
      time_t dlr_t::*field;
    };
    static constexpr TimeField kTimes[] = {{"created", &dlr_t::created},
                                           {"expires", &dlr_t::expires},
                                           {"expired", &dlr_t::expired},
                                           {"submitted", &dlr_t::submitted},
                                           {"donets", &dlr_t::donets}};
    bool done = false;
    for (const TextField &f : kTexts) {
      if (name == f.name) {
        set_string(&(d->*f.field), text);
        done = true;
      }
    }
    for (const TimeField &f : kTimes) {
      if (name == f.name) {
        d->*f.field = static_cast<time_t>(decimal64(text));
        done = true;
      }
    }
    if (done) continue;
    if (name == "status") {
      d->status = static_cast<dlrvalue_t>(decimal32(text));
    } else if (name == "flags") {
      // Clears the store marks and keeps the other bits, so dlr_save starts without claims about
      // where the exporting server kept the report.
      d->flags = decimal32(text) & ~kDlrStoreMarks;
    } else if (name == "sourceaddrin") {
      set_vbuf(&d->sourceaddrin->address, text);
    } else if (name == "sourceaddrton") {
      d->sourceaddrin->ton = decimal32(text);
    } else if (name == "sourceaddrnpi") {
      d->sourceaddrin->npi = decimal32(text);
    } else if (name == "destaddrin") {
      set_vbuf(&d->destaddrin->address, text);
    } else if (name == "destaddrton") {
      d->destaddrin->ton = decimal32(text);
    } else if (name == "destaddrnpi") {
      d->destaddrin->npi = decimal32(text);
    }
  }
  // Works on the finished report, so it follows the loop, and comes before the save so that its
  // result is saved too.
  dlr_set_keyword_without_0(d);
  dlr_save(d);
  return 0;
}

// Owns the new entry until sat_add_entry takes it. On the one failure, an unknown pool, it is
// freed here.
int import_sat(const xmlNode *record, time_t now) {
  satentry_t *e = satentry_create();
  // Collected first and used after the loop, because <pool> and <destaddr> may stand anywhere
  // among the other elements.
  std::string pool, key;
  for (const xmlNode *c = record->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    const std::string_view name = name_of(c);
    xlog(XLOG_SAT | XLOG_DEBUG2, "%s: Got child `%s'\n", "persist_parsexml_sat", name_of(c));
    std::string text = text_of(c);
    if (text.empty()) continue;
    // One row per element. Exactly one of `buffer` and `optional` is set: the first for a vbuf
    // inside the entry, the second for a pointer that stays unset unless the element is present.
    struct Field {
      const char *name;
      vbuf_t satentry_t::*buffer;
      vbuf_t *satentry_t::*optional;
      bool hex;  // hexadecimal read when the element says so
    };
    static constexpr Field kFields[] = {
        {"sourceaddr", &satentry_t::sourceaddr, nullptr, false},
        {"sat_sourceaddr", &satentry_t::sat_sourceaddr, nullptr, false},
        {"reference", &satentry_t::reference, nullptr, false},
        {"username", &satentry_t::username, nullptr, false},
        {"route", nullptr, &satentry_t::route, true},
        {"messageid", &satentry_t::messageid, nullptr, false},
        {"references", nullptr, &satentry_t::references, true},
        {"origmessage", nullptr, &satentry_t::origmessage, true},
        {"sourcefullname", nullptr, &satentry_t::sourcefullname, true},
        {"destfullname", nullptr, &satentry_t::destfullname, true},
        {"subject", nullptr, &satentry_t::subject, true},
        {"origdestaddr", &satentry_t::destaddr, nullptr, false}};
    if (name == "pool") {
      pool = text;
    } else if (name == "destaddr") {
      // This element is the key the entry is filed under. The entry's own destaddr field is filled
      // from <origdestaddr>.
      key = text;
    } else if (name == "expire") {
      e->expire = static_cast<time_t>(decimal64(text));
    } else {
      for (const Field &f : kFields) {
        if (name != f.name) continue;
        // Both the table and the element must ask for it. An encoding attribute on a row marked
        // false has no effect and the text is stored as written.
        if (f.hex && hex_encoded(c)) text = hex_decoded(text);
        if (f.buffer) {
          set_vbuf(&(e->*f.buffer), text);
        } else {
          set_optional(&(e->*f.optional), text);
        }
      }
    }
  }
  satpool_t *p = satpool_find(pool.c_str());
  if (!p) {
    xlog(XLOG_SAT | XLOG_INFO, "%s: can't find pool `%s'\n", "persist_parsexml_sat", pool.c_str());
    satentry_free(e);
    // -1 makes import() stop, so the records that follow are not read.
    return -1;
  }
  sat_add_entry(p, key.c_str(), e, now);
  return 0;
}

// Looks at direct children only and returns the first match, or null when there is none.
const xmlNode *child_named(const xmlNode *n, const char *name) {
  for (const xmlNode *c = n->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && std::strcmp(name_of(c), name) == 0) return c;
  }
  return nullptr;
}

int import_keywordsession(const xmlNode *record, time_t now) {
  kwsession_t *s = kwsession_create0();
  s->target = routetarget_create();
  // Defaults for a record without these elements: the session then ends an hour after the import
  // began.
  s->lifetime = 3600;
  s->expires = now + s->lifetime;
  for (const xmlNode *c = record->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    const std::string_view name = name_of(c);
    xlog(XLOG_DEBUG2, "%s: Got child `%s'\n", "persist_parsexml_keywordsession", name_of(c));
    const std::string text = text_of(c);
    if (name == "expires") {
      s->expires = static_cast<time_t>(decimal64(text));
    } else if (name == "lifetime") {
      s->lifetime = decimal32(text);
    } else if (name == "lb") {
      s->target->lb = decimal32(text);
    } else if (name == "sourceaddr") {
      set_vbuf(&s->sourceaddr, text);
    } else if (name == "destaddr") {
      set_vbuf(&s->destaddr, text);
    } else if (name == "username") {
      set_vbuf(&s->target->username, text);
    } else if (name == "out") {
      rle_addout(s->target, text.c_str(), "kyt.xml");
    } else if (name == "set") {
      // A <set> holds its option in two children: a decimal number in <key> and hexadecimal text
      // in <value>. The value is decoded whether or not it carries an encoding attribute, so
      // "4142" is stored as "AB".
      const xmlNode *k = child_named(c, "key");
      const xmlNode *v = child_named(c, "value");
      const int key = k ? decimal32(text_of(k)) : 0;
      // A key no keyword can have would be stored as a field the record cannot hold.
      if (key <= 0 || !v) {
        xlog(XLOG_ERROR, "%s: option without key or value in keyword session from %s to %s\n",
             "persist_parsexml_keywordsession", s->sourceaddr.ptr, s->destaddr.ptr);
        // Destroyed only after the log line, which still reads its addresses. Nothing of this
        // session has been saved at this point.
        kwsession_destroy(s);
        return -1;
      }
      const std::string value = hex_decoded(text_of(v));
      routetarget_addoption0(
          s->target, dorv_option_create_string(key, value.data(), static_cast<int>(value.size())));
    }
  }
  // The session object here serves only to be saved, so it is destroyed straight afterwards.
  kwsession_save(s);
  kwsession_destroy(s);
  return 0;
}

// Checks the whole document: true when it parses to its end.
bool well_formed(const std::string &path, const char *bytes, int len) {
  // A pass of its own before anything is imported. Records take effect as soon as they are read,
  // so an error found halfway would otherwise leave part of the document imported.
  Reader r(path, bytes, len);
  if (!r.get()) {
    xlog(XLOG_ERROR, "%s: Can't read XML file `%s'\n", "persist_importxml", path.c_str());
    return false;
  }
  int rc;
  // Each call moves one node on: 1 means there is more, 0 the regular end and -1 an error. The
  // loop needs no body because only the final value counts.
  while ((rc = xmlTextReaderRead(r.get())) == 1) {
  }
  if (rc != 0 || r.errors().failed) {
    xlog(XLOG_ERROR, "%s: XML file `%s' does not parse, nothing imported: %s\n",
         "persist_importxml", path.c_str(),
         r.errors().first.empty() ? "unexpected end" : r.errors().first.c_str());
    return false;
  }
  return true;
}

// Reads the document twice, first to check it and then to import it record by record, so a large
// file need not be held as one tree. Returns 0, or -1 when it does not parse or a record fails;
// records imported before a failure stay.
int import(const std::string &path, const char *bytes, int len) {
  xmlInitParser();
  if (!well_formed(path, bytes, len)) return -1;
  Reader r(path, bytes, len);
  xmlTextReaderPtr reader = r.get();
  if (!reader) return -1;
  int rc;
  // Passes over comments, processing instructions and a document type in front of the root
  // element.
  while ((rc = xmlTextReaderRead(reader)) == 1 &&
         xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT) {
  }
  if (rc != 1) return 0;  // no root element: nothing to import
  const char *root = reinterpret_cast<const char *>(xmlTextReaderConstName(reader));
  xlog(XLOG_DEBUG, "%s: Got child `%s'\n", "persist_importxml", root ? root : "");
  // Set before the first record is stored. persist_cleanup also does nothing until this is set.
  persistfiles = 1;
  const time_t now = xgetsecs2("persist_importxml");
  int result = 0;
  // An empty <kyt/> has no end tag for the loop to meet, so it is left out here. It imports
  // nothing and gives 0, as does a root of another name.
  const bool kyt = root && std::strcmp(root, "kyt") == 0 && !xmlTextReaderIsEmptyElement(reader);
  if (kyt) {
    rc = xmlTextReaderRead(reader);
    // The root has depth 0 and its records depth 1, so the closing tag of <kyt> ends the loop.
    while (rc == 1 && xmlTextReaderDepth(reader) >= 1) {
      if (xmlTextReaderDepth(reader) != 1) {
        rc = xmlTextReaderRead(reader);
        continue;
      }
      const char *name = reinterpret_cast<const char *>(xmlTextReaderConstName(reader));
      const int type = xmlTextReaderNodeType(reader);
      xlog(XLOG_DEBUG2, "%s: Got child `%s'\n", "persist_parsexml_kyt", name ? name : "");
      if (type == XML_READER_TYPE_ELEMENT && name) {
        // Builds the record's whole subtree. It belongs to the reader and lasts only until the
        // reader moves on, so the import functions must copy what they keep.
        const xmlNode *record = xmlTextReaderExpand(reader);
        if (!record) break;
        int r2 = 0;
        if (std::strcmp(name, "qe") == 0) r2 = import_qe(record, now);
        if (std::strcmp(name, "dlr") == 0) r2 = import_dlr(record);
        if (std::strcmp(name, "sat") == 0) r2 = import_sat(record, now);
        if (std::strcmp(name, "keywordsession") == 0) r2 = import_keywordsession(record, now);
        // The first failing record ends the import. Elements of unknown name leave r2 at 0 and are
        // passed over.
        if (r2 == -1) {
          result = -1;
          break;
        }
        // Skips the subtree that was just expanded; xmlTextReaderRead would step into its
        // children.
        rc = xmlTextReaderNext(reader);
      } else {
        rc = xmlTextReaderRead(reader);
      }
    }
    // The first pass found no error, so one that turns up here means the second reading met
    // different content.
    if (rc == -1 || r.errors().failed) {
      xlog(XLOG_ERROR, "%s: XML file `%s' changed while it was imported\n", "persist_importxml",
           path.c_str());
      return -1;
    }
  }
  // Done once at the end, and only when each record was accepted.
  if (result == 0) satpools_persistall();
  return result;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------
// Walk

void persist_recurse2(const char *path, persistinfo_t *pi, int depth) {
  if (!path || !pi) return;
  // Below the root no symbolic link is followed, not even one put in place of a directory
  // since it was seen.
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (depth > 0 ? O_NOFOLLOW : 0));
  DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!dir) {
    if (errno != ENOENT) {
      xlog(XLOG_DEBUG2, "%s: could not open directory %s, errno %d\n", __func__, path, errno);
    }
    // A failed fdopendir leaves the descriptor open, so it is closed here. After success closedir
    // closes it.
    if (fd >= 0) close(fd);
    return;
  }
  // The result belongs to this directory alone and goes to its entryfunc and postfunc calls. Past
  // this point nothing returns early, so each prefunc call is matched by a postfunc call.
  void *object = pi->prefunc ? pi->prefunc(pi, path) : nullptr;
  // Subdirectories are only noted here and entered after closedir. That keeps one directory open
  // at a time however deep the walk goes, and handles a directory's files before anything below
  // it.
  std::deque<std::string> subdirs;
  std::string child;
  while (const dirent *de = readdir(dir)) {
    const char *name = de->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (pi->entryfunc) pi->entryfunc(pi, object);
    child.assign(path).append("/").append(name);
    // Does not follow links, so a symbolic link is neither a directory nor a regular file below
    // and is left alone.
    if (lstat(child.c_str(), &pi->stbuf) != 0) {
      xlog(XLOG_DEBUG2, "%s: could not stat %s, errno %d\n", __func__, child.c_str(), errno);
      continue;
    }
    if (S_ISDIR(pi->stbuf.st_mode)) {
      // Not entered at any depth, so what lies inside is neither loaded nor cleaned up. It still
      // counts as an entry of its parent.
      if (std::strcmp(name, "leveldb") == 0) continue;
      // A dev of 0 means that the spool root could not be examined; the test is then skipped.
      if (pi->dev != 0 && pi->stbuf.st_dev != pi->dev) {
        xlog(XLOG_DEBUG2, "%s: not leaving the spool's file system for %s\n", __func__,
             child.c_str());
        continue;
      }
      // Put in front so that keyword sessions are handled before the other directories, whatever
      // order readdir returns.
      if (std::strcmp(name, "kwsession") == 0) {
        subdirs.push_front(child);
      } else {
        subdirs.push_back(child);
      }
    } else if (S_ISREG(pi->stbuf.st_mode) && depth > 0 && pi->filefunc) {
      // Files directly in the starting directory are passed over because depth is 0 there.
      pi->filefunc(child.c_str(), name, pi);
    }
  }
  closedir(dir);
  for (const std::string &sub : subdirs) {
    // A directory at depth 32 is still read, but those below it are not.
    if (depth + 1 > kMaxDepth) {
      xlog(XLOG_DEBUG2, "%s: not descending into %s: too deep\n", __func__, sub.c_str());
      continue;
    }
    persist_recurse2(sub.c_str(), pi, depth + 1);
  }
  if (pi->postfunc) pi->postfunc(path, pi, object);
}

void persist_load(void) {
  xlog(XLOG_DEBUG, "%s: start\n", __func__);
  const std::string root = spool_root();
  persistinfo_t pi;
  WalkData walk;
  walk_init(&pi, &walk, root);
  pi.now = xgetsecs2(__func__);
  pi.prefunc = load_pre;
  pi.filefunc = load_file;
  pi.postfunc = load_post;
  xlog(XLOG_DEBUG2, "%s: checking %s\n", __func__, root.c_str());
  persist_recurse2(root.c_str(), &pi, 0);
  vbuf_freeptr(&pi.name);
  xlog(XLOG_INFO, "%s: done\n", __func__);
}

void persist_cleanup(void) {
  if (!persistfiles) return;
  const time_t start = get_timing_secs(nullptr);
  // The first call always goes on; later ones return until a day has passed since the last
  // clean-up ended.
  if (cleaned_once && start - last_cleanup < kCleanupInterval) return;
  const std::string root = spool_root();
  struct Dir {
    const char *name;
    time_t age;
    int facility;
  };
  // Ages are in seconds: 10 days for qe, dlr and trans, 31 days for dlr_in. For sat it is the
  // longest expiry of the pools plus 3 days, so a file outlives its entry. The table is built on
  // each run to pick up the current satpool_maxexpire.
  const Dir dirs[] = {{"qe", 864000, XLOG_GENERAL},
                      {"dlr", 864000, XLOG_DLR},
                      {"dlr_in", 2678400, XLOG_DLR},
                      {"trans", 864000, XLOG_GENERAL},
                      {"sat", static_cast<time_t>(satpool_maxexpire) + 259200, XLOG_GENERAL}};
  for (const Dir &d : dirs) {
    const std::string path = root + "/" + d.name;
    xlog(d.facility | XLOG_DEBUG2, "%s: checking %s\n", __func__, path.c_str());
    persistinfo_t pi;
    WalkData walk;
    walk_init(&pi, &walk, root);
    struct stat st;
    // The base directory itself must be one of the spool's, not a link out of it.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        (pi.dev != 0 && st.st_dev != pi.dev)) {
      vbuf_freeptr(&pi.name);
      continue;
    }
    // File times are the system clock's, without TIME_OFFSET.
    pi.now = xgetsystime();
    // The age differs between bases, which is why each one gets a walk of its own.
    pi.stalefileage = d.age;
    pi.prefunc = clean_pre;
    pi.entryfunc = clean_entry;
    pi.filefunc = clean_file;
    pi.postfunc = clean_post;
    persist_recurse2(path.c_str(), &pi, 0);
    vbuf_freeptr(&pi.name);
  }
  cleaned_once = true;
  // Read again after the walks, so the interval counts from the end of a clean-up that may itself
  // take long.
  last_cleanup = get_timing_secs(nullptr);
}

// Makes the next persist_cleanup run at once. The two variables have no lock, so call it only
// where no clean-up can be running.
void persist_cleanup_reset(void) {
  cleaned_once = false;
  last_cleanup = 0;
}

// ---------------------------------------------------------------------------------------------
// Import

int persist_importxml(void) {
  FILE *fp = std::fopen("kyt.xml", "re");
  if (!fp) {
    xlog(XLOG_INFO, "Can't open XML file 'kyt.xml'\n");
    return -1;
  }
  // The file was opened only to see that it can be read, before qe_db_init sets up the store. The
  // import opens it again by name.
  std::fclose(fp);
  if (qe_db_init() != 0) return -1;
  return persist_importxml_file("kyt.xml");
}

int persist_importxml_file(const char *path) {
  if (!path) return -1;
  return import(path, nullptr, 0);
}

int persist_importxml_memory(const char *bytes, int len) {
  if (!bytes || len < 0) return -1;
  // The name serves only for messages here; as `bytes` is set, the reader takes the document from
  // memory.
  return import("kyt.xml", bytes, len);
}

}  // extern "C"
