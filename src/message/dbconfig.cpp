// The database-held configuration: export of the cfg_* tables into configuration files, reading
// them, remembering the last good export, and the --initdbconfig import.
#include "message/dbconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kyt/memory.h>
#include "foundation/charset.h"
#include "foundation/confkeys.h"
#include "foundation/dirs.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "message/dbprofile.h"
#include "message/storesettings.h"

namespace {

// dynconf_load_from_db takes the newest `updated` value over these five tables as the version of
// the whole configuration, so a change in one of them leads to a new export of all.
constexpr const char *kTables[] = {"cfg_connectors", "cfg_connectoroptions", "cfg_plugins",
                                   "cfg_satpools", "cfg_general"};

// Without a leaf this is the dbconfig directory itself; a leaf is an export's directory name or
// the name of a link such as lastok.
std::string dbconfig_path(const std::string &leaf = "") {
  std::string path = kyt::installation_path("dbconfig");
  if (!leaf.empty()) path += "/" + leaf;
  return path;
}

std::string table(const char *name) {
  kyt::Vbuf b;
  db_appendtablename(b.get(), name);
  return b.str();
}

// Text safe for one log line.
std::string shown(std::string_view text) {
  kyt::Vbuf b;
  db_append_logsafe(b.get(), text.data(), static_cast<int>(text.size()));
  return b.str();
}

// The returned profile is not freed by the callers here. NULL stands for both an unset DBPROFILE
// and a name that db_findprofile does not know, so callers report the two alike.
dbprofile_t *config_profile(dynconf3_t *store) {
  vbuf_t *name = nullptr;
  dynconf3_get_string_value(store, CONF_DBPROFILE, &name);
  dbprofile_t *p = vbuf_length(name) ? db_findprofile(name->ptr) : nullptr;
  vbuf_destroy(name);
  return p;
}

// A result set for the length of a scope; empty when the statement failed.
class Rows {
 public:
  Rows(DBH *h, const vbuf_t *sql) : r_(dbh_fetch_sql(h, sql, CHARSET_LATIN1)) {}
  // The temporary Vbuf lives until the delegated constructor has returned, so the statement text
  // is valid for as long as the fetch needs it.
  Rows(DBH *h, const std::string &sql) : Rows(h, kyt::Vbuf(sql).get()) {}
  ~Rows() { dbresult_free(r_); }
  Rows(const Rows &) = delete;
  Rows &operator=(const Rows &) = delete;
  bool ok() const { return r_ != nullptr; }
  dbresult_t *get() const { return r_; }
  // The next row, or false at the end.
  bool next() {
    row_ = r_ ? dbresult_fetchrow(r_) : nullptr;
    return row_ != nullptr;
  }
  // Column i of the current row: empty for SQL NULL and empty values.
  std::string_view operator[](int i) const {
    // The view points into the current row's buffer: a value that is needed after next() has to be
    // copied, as write_connectors does with the id.
    return row_ && i < r_->nfields && row_[i] ? kyt::view(row_[i]) : std::string_view();
  }

 private:
  dbresult_t *r_;
  dbrow_t row_ = nullptr;
};

// A line break in a value would end its line and turn the rest into a configuration line of its
// own. The length 3 is given because the literal holds a NUL, at which a string_view built from
// the pointer alone would stop.
bool bad_value(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A section or option name that would break the line it goes into (or start another).
bool bad_name(std::string_view n, bool option) {
  // The cast is needed because isspace is undefined for negative values, which bytes above 127 are
  // where char is signed. `=' is refused in option names only, where it separates key and value:
  // `a=b' may name a section but not an option.
  if (n.empty()) return true;
  for (const char c : n) {
    if (c == '\0' || std::isspace(static_cast<unsigned char>(c)) || c == '<' || c == '>' ||
        (option && c == '=')) {
      return true;
    }
  }
  return false;
}

void refuse_section(const char *kind, std::string_view name) {
  xlog(XLOG_WARNING,
       "%s: skipping %s `%s': its name holds a line break, NUL, white space, `<' or `>'\n",
       "dynconf_load_from_db", kind, shown(name).c_str());
}

// Only logs; the caller leaves the option out. The key and the section go through shown() since
// they may hold the very line breaks that caused the refusal.
void refuse_option(std::string_view key, const char *kind, std::string_view section) {
  xlog(XLOG_WARNING,
       "%s: skipping option `%s' of %s `%s': a line break or NUL in it, or in its name white "
       "space, `<', `>' or `='\n",
       "dynconf_load_from_db", shown(key).c_str(), kind, shown(section).c_str());
}

// Returns 0 for a directory made now, 1 when the path existed already and -1 on failure with errno
// set. dynconf_load_from_db relies on telling 0 from 1. The mode is set on new directories only;
// an existing one keeps its own.
int make_dir(const std::string &path) {
  if (mkdir(path.c_str(), 0700) != 0) return errno == EEXIST ? 1 : -1;
  chmod(path.c_str(), 0700);  // whatever the umask left
  return 0;
}

// One exported file, created at its first row.
class ConfigFile {
 public:
  ConfigFile(std::string dir, const char *name) : dir_(std::move(dir)), path_(dir_ + "/" + name) {}
  ~ConfigFile() {
    if (fp_) fclose(fp_);
  }
  ConfigFile(const ConfigFile &) = delete;
  ConfigFile &operator=(const ConfigFile &) = delete;

  // Does nothing when the file is already open, so writers may call it before each row. Because it
  // runs at the first accepted row, a table without one leaves no file behind.
  int open() {
    if (fp_) return 0;
    xlog(XLOG_DEBUG, "%s: create config file from DB in `%s'\n", "dynconf_load_from_db",
         path_.c_str());
    if (make_dir(dir_) < 0) {
      xlog(XLOG_ERROR, "%s: could not create directory `%s', errno %d\n", "dynconf_load_from_db",
           dir_.c_str(), errno);
      return -1;
    }
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, instead of
    // writing to the link's target.
    const int fd =
        ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The mode given to open() counts only when the file is created; this sets it for a file that
    // was there before, too.
    if (fd >= 0) fchmod(fd, 0600);
    fp_ = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!fp_) {
      xlog(XLOG_ERROR, "%s: could not create file `%s', errno %d\n", "dynconf_load_from_db",
           path_.c_str(), errno);
      // A failed fdopen leaves the descriptor open, so it is closed here, and only after the
      // message, because close() may change errno.
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return 0;
  }
  // The file must be open: section() and write_general call open() first. Errors are not looked at
  // here; they stay in the stream's error flag until close() asks for it.
  void write(std::string_view text) {
    if (!text.empty()) fwrite(text.data(), 1, text.size(), fp_);
  }
  // A note as comment lines: "# " before each of its lines; CR and NUL left out.
  void note(std::string_view text) {
    if (text.empty()) return;
    write("# ");
    for (const char c : text) {
      if (c == '\r' || c == '\0') continue;
      fputc(c, fp_);
      if (c == '\n') write("# ");
    }
    if (text.back() != '\n') write("\n");
  }
  // Starts a section: the note, then "WORD name <". 1 when the name is refused (the section is
  // left out), -1 when the file cannot be made.
  int section(const char *word, const char *kind, std::string_view name, std::string_view text) {
    // The name is checked before open(), so a refused section does not create the file.
    if (bad_name(name, false)) {
      refuse_section(kind, name);
      return 1;
    }
    if (open() != 0) return -1;
    note(text);
    write(word);
    write(" ");
    write(name);
    write(" <\n");
    return 0;
  }
  // SQL NULL gives the key alone, `KEY', and an empty value gives `KEY='. The caller has checked
  // both texts with bad_name and bad_value.
  void option(std::string_view key, std::string_view value, bool null) {
    write(key);
    if (!null) {
      write("=");
      write(value);
    }
    write("\n");
  }
  // Must be called to learn whether the file was written: the destructor closes the stream as
  // well, but drops the result. It returns 0 when no file was ever opened.
  int close() {
    if (!fp_) return 0;
    // The error flag has to be read before fclose, which ends the stream. The result of fclose
    // counts too, since buffered text may reach the disk only then and fail, for example on a full
    // disk.
    const bool failed = ferror(fp_) != 0;
    const int rc = fclose(fp_);
    fp_ = nullptr;
    if (failed || rc != 0) {
      xlog(XLOG_ERROR, "%s: could not write file `%s', errno %d\n", "dynconf_load_from_db",
           path_.c_str(), errno);
      return -1;
    }
    return 0;
  }

 private:
  // dir_ must stay declared before path_: members are initialised in this order, and path_ is
  // built from dir_ because the constructor's argument has been moved from by then.
  std::string dir_;
  std::string path_;
  FILE *fp_ = nullptr;
};

// The join gives one row per option, with the connector's name and note repeated in each. A
// section starts when the id differs from that of the row before: ids 7, 7, 9 open a section at
// the first row, add an option at the second, and close it and open the next at the third. A
// connector without an enabled option gives no row and so no section.
int write_connectors(DBH *h, const std::string &dir) {
  // The last column tells SQL NULL (a key alone) from an empty value.
  Rows rows(h,
            "SELECT c.id, c.name, c.note, co.keyname, co.value, co.note, co.value IS NULL FROM " +
                table("cfg_connectors") + " AS c CROSS JOIN " + table("cfg_connectoroptions") +
                " AS co ON c.id=co.connectorid WHERE c.id IS NOT NULL AND c.name IS NOT NULL "
                "AND c.disabled=0 AND co.keyname IS NOT NULL AND co.disabled=0 ORDER BY "
                "c.connector_order, c.name, co.keyorder, co.keyname");
  if (!rows.ok()) return -1;
  ConfigFile file(dir, "connectors.cfg");
  std::string previous;
  bool first = true, open_section = false, skipping = false;
  while (rows.next()) {
    const std::string id(rows[0]);
    std::string_view name = rows[1];
    // `previous' is set before the name is checked, so a refused connector is reported once and
    // its other rows are passed over until the id changes. The `first' flag starts a section at
    // the first row whatever its id.
    if (first || id != previous) {
      first = false;
      previous = id;
      if (open_section) file.write(">\n\n");
      open_section = false;
      const int rc = file.section("CONNECTOR", "connector", name, rows[2]);
      if (rc < 0) return -1;
      skipping = rc == 1;
      if (skipping) continue;
      xlog(XLOG_DEBUG, "%s: load data for connector `%s'\n", "dynconf_load_from_db",
           std::string(name).c_str());
      open_section = true;
    }
    if (skipping) continue;
    // Only this option is left out; the section stays open and goes on with the next row.
    if (bad_name(rows[3], true) || bad_value(rows[4])) {
      refuse_option(rows[3], "connector", name);
      continue;
    }
    file.note(rows[5]);
    file.option(rows[3], rows[4], rows[6] == "1");
  }
  // The loop closes a section only when the next one begins, so the last one is closed here,
  // unless it was refused or there were no rows.
  if (open_section) file.write(">\n\n");
  return file.close();
}

// General options stand outside any section, one line each. The file is opened after the check, so
// rows that are all refused create no file.
int write_general(DBH *h, const std::string &dir) {
  Rows rows(h, "SELECT keyname, value, value IS NULL FROM " + table("cfg_general") +
                   " WHERE keyname IS NOT NULL ORDER BY keyorder, keyname");
  if (!rows.ok()) return -1;
  ConfigFile file(dir, "general.cfg");
  while (rows.next()) {
    if (bad_name(rows[0], true) || bad_value(rows[1])) {
      refuse_option(rows[0], "the", "general options");
      continue;
    }
    if (file.open() != 0) return -1;
    file.option(rows[0], rows[1], rows[2] == "1");
  }
  return file.close();
}

// Writes "KEY=value" when the value is not empty; a value with a line break is refused.
void text_option(ConfigFile &file, const char *key, std::string_view value, const char *kind,
                 std::string_view section) {
  // SQL NULL arrives as an empty view and is left out as well, so for these columns NULL and an
  // empty value are not told apart.
  if (value.empty()) return;
  if (bad_value(value)) {
    refuse_option(key, kind, section);
    return;
  }
  file.option(key, value, false);
}

// The view need not end in a NUL, which strtol requires, hence the copy. Empty text, and so SQL
// NULL, gives 0, as does text that does not start with a number.
long number(std::string_view text) { return std::strtol(std::string(text).c_str(), nullptr, 10); }

// Each row is a whole section. A result of 1 from section() skips just this plug-in, while -1 ends
// the export.
int write_plugins(DBH *h, const std::string &dir) {
  Rows rows(h,
            "SELECT e.name, e.instances, e.offset, e.library, e.config, e.note, e.dbprofile "
            "FROM " +
                table("cfg_plugins") + " AS e WHERE e.name IS NOT NULL AND e.disabled=0");
  if (!rows.ok()) return -1;
  ConfigFile file(dir, "plugins.cfg");
  while (rows.next()) {
    std::string_view name = rows[0];
    if (const int rc = file.section("PLUGIN", "plugin", name, rows[5]); rc != 0) {
      if (rc < 0) return -1;
      continue;
    }
    text_option(file, "INSTANCES", rows[1], "plugin", name);
    // An offset of 0 is not written; import_plugins likewise takes 0 when OFFSET is not
    // configured. Negative offsets are written.
    if (const long offset = number(rows[2]); offset != 0) {
      file.write("OFFSET=" + std::to_string(offset) + "\n");
    }
    text_option(file, "LIBRARY", rows[3], "plugin", name);
    text_option(file, "CONFIG", rows[4], "plugin", name);
    text_option(file, "DBPROFILE", rows[6], "plugin", name);
    file.write(">\n\n");
  }
  return file.close();
}

// Flags are written as bare words when their column is above 0; NULL counts as 0 and leaves the
// word out.
int write_satpools(DBH *h, const std::string &dir) {
  // The softfail column is asked for only above schema 43, as naming a column the table lacks
  // would fail the whole statement. It comes last in the list so that the other column numbers are
  // the same either way, and rows[8] is read only when it was selected.
  const bool softfail = globalprofile_schema > 43;
  Rows rows(h, std::string("SELECT e.name, e.threaded, e.quoted_reply, e.ignore_destaddr, "
                           "e.random, e.expire, e.addressrange, e.note") +
                   (softfail ? ", e.softfail " : "") + " FROM " + table("cfg_satpools") +
                   " AS e WHERE name IS NOT NULL AND e.disabled=0");
  if (!rows.ok()) return -1;
  ConfigFile file(dir, "satpools.cfg");
  while (rows.next()) {
    std::string_view name = rows[0];
    if (const int rc = file.section("SATPOOL", "sat pool", name, rows[7]); rc != 0) {
      if (rc < 0) return -1;
      continue;
    }
    const std::pair<int, const char *> flags[] = {
        {1, "THREADED\n"}, {2, "QUOTEDREPLY\n"}, {3, "IGNORE_DESTADDR\n"}, {4, "RANDOM\n"}};
    for (auto [column, line] : flags) {
      if (number(rows[column]) > 0) file.write(line);
    }
    if (const long expire = number(rows[5]); expire > 0) {
      file.write("EXPIRE=" + std::to_string(expire) + "\n");
    }
    text_option(file, "ADDRESSRANGE", rows[6], "sat pool", name);
    if (softfail && number(rows[8]) > 0) file.write("SOFTFAIL\n");
    file.write(">\n\n");
  }
  return file.close();
}

// ---- The import ----

// Statements of one transaction: after the first failure nothing more is run.
class Import {
 public:
  // Borrows the handle, which must outlive the object. The transaction itself is not managed here:
  // dynconf_init_dbconfig sends BEGIN, COMMIT and ROLLBACK.
  explicit Import(DBH *h) : h_(h) {}
  DBH *handle() const { return h_; }
  bool failed() const { return failed_; }
  // Runs a statement; its result (the caller frees it), or NULL after a failure.
  dbresult_t *run(const vbuf_t *sql) {
    // The failure is never cleared, so callers may run several statements and ask failed() once
    // afterwards. It also means that a ROLLBACK sent through this method would not be run.
    if (failed_) return nullptr;
    dbresult_t *r = dbh_fetch_sql(h_, sql, CHARSET_LATIN1);
    if (!r) failed_ = true;
    return r;
  }
  void exec(const vbuf_t *sql) { dbresult_free(run(sql)); }
  void exec(const std::string &sql) { exec(kyt::Vbuf(sql).get()); }
  // The first value of the first row as a number, or -1.
  int64_t first_number(const vbuf_t *sql) {
    // A failed statement, a result without rows and SQL NULL all give -1; callers ask failed() to
    // tell an error from a missing row.
    dbresult_t *r = run(sql);
    dbrow_t row = r ? dbresult_fetchrow(r) : nullptr;
    const int64_t n = row && row[0] ? vbuf_atoi64(row[0], -1) : -1;
    dbresult_free(r);
    return n;
  }

 private:
  DBH *h_;
  bool failed_ = false;
};

// The name is a copy, but the section pointer is borrowed from the store, so the reference must
// not be used after the store is discarded.
struct SectionRef {
  std::string name;
  conf_section_t *section;
};

// The lambda captures nothing, so that it converts to the plain function pointer the C interface
// takes; the vector travels through `arg'.
std::vector<SectionRef> sections_of(dynconf3_t *store, conf_section_no_t no) {
  std::vector<SectionRef> out;
  dynconf3_foreach_section(
      store, no,
      [](const char *name, conf_section_t *section, void *arg) {
        static_cast<std::vector<SectionRef> *>(arg)->push_back({name, section});
      },
      &out);
  return out;
}

// A path under the installation directory as configured: the directory and "/" taken off.
std::string_view trimmed_path(std::string_view path, const std::string &prefix) {
  // With the prefix `/srv/app/', the path `/srv/app/lib/a.so' becomes `lib/a.so'; a path outside
  // the directory is left as it is.
  if (path.substr(0, prefix.size()) == prefix) path.remove_prefix(prefix.size());
  return path;
}

// The state that import_connectors hands to import_value for one connector. `sql' already holds
// the head of the INSERT and grows by one tuple per value. `keyorder' starts at 0 and is raised
// before use, so options are numbered from 1 and a final 0 means that no tuple was added.
struct ValueCollector {
  Import *import;
  kyt::Vbuf *sql;
  int64_t id;
  int keyorder;
  std::string prefix;
};

// Appends one tuple to the collector's INSERT, for example `(12, 1, 'KEY', 'text', NOW()), ' for
// the first option of connector 12. Each tuple ends in a comma and a space; import_connectors
// takes the last pair off. The statement is run there, once for all options.
void import_value(conf_value_t *value, conf_value_info_t *info) {
  auto c = static_cast<ValueCollector *>(info->arg);
  const conf_entry_t *entry = info->entry;
  // A value without an entry has no type to store it by. It is passed over before keyorder is
  // raised, so the numbering has no gap.
  if (!entry) return;
  const bool secret = entry->secret != 0;
  const char *key = dynconf3_get_keyname(info->name);
  xlog(XLOG_DEBUG2, "%s: section has option %d (`%s') of type %d\n", "dynconf_init_dbconfig",
       info->name, key, entry->type);
  vbuf_t *sql = c->sql->get();
  vbuf_append(sql, "(");
  vbuf_appendint64(sql, c->id);
  vbuf_append(sql, ", ");
  vbuf_appendint(sql, ++c->keyorder);
  vbuf_append(sql, ", ");
  db_appendstring(c->import->handle(), sql, key);
  vbuf_append(sql, ", ");
  const std::string_view text = kyt::view(value->string_value);
  switch (entry->type) {
    case CONF_TYPE_ADDRESS:
    case CONF_TYPE_DATABASE_PROFILE:
    case CONF_TYPE_OPTIONAL_STRING:
    case CONF_TYPE_STRING:
    case CONF_TYPE_CONNECTOR_NAME:
      // A secret is masked in the log line only; the table receives the real text, without which
      // the export could not give it back.
      xlog(XLOG_DEBUG2, "%s: store string `%s'\n", "dynconf_init_dbconfig",
           secret ? "***" : shown(text).c_str());
      db_appendstring2(c->import->handle(), sql, text.data(), static_cast<int>(text.size()));
      break;
    case CONF_TYPE_DIRECTORY_NAME:
    case CONF_TYPE_EXECUTABLE_FILE:
    case CONF_TYPE_FILE_NAME: {
      const std::string_view path = trimmed_path(text, c->prefix);
      xlog(XLOG_DEBUG2, "%s: store trimmed path `%s'\n", "dynconf_init_dbconfig",
           shown(path).c_str());
      db_appendstring2(c->import->handle(), sql, path.data(), static_cast<int>(path.size()));
      break;
    }
    case CONF_TYPE_FLOAT: {
      char f[64];
      // Written with six decimals: 0.5 is stored as 0.500000.
      snprintf(f, sizeof f, "%lf", value->float_value);
      xlog(XLOG_DEBUG2, "%s: store float %lf\n", "dynconf_init_dbconfig", value->float_value);
      vbuf_append(sql, f);
      break;
    }
    case CONF_TYPE_LOGLEVEL:
    case CONF_TYPE_SSL_VERSION:
    case CONF_TYPE_CHARCODE:
    case CONF_TYPE_STATUS: {
      // Their numbers would not read back (a log level or TLS version is read by name only): the
      // text as configured does.
      const std::string_view original = kyt::view(value->original_value);
      xlog(XLOG_DEBUG2, "%s: store string `%s'\n", "dynconf_init_dbconfig",
           shown(original).c_str());
      db_appendstring2(c->import->handle(), sql, original.data(),
                       static_cast<int>(original.size()));
      break;
    }
    // Types without a case of their own are stored as an unquoted number taken from long_value.
    default:
      xlog(XLOG_DEBUG2, "%s: store integer %ld\n", "dynconf_init_dbconfig", value->long_value);
      vbuf_appendint(sql, value->long_value);
      break;
  }
  vbuf_append(sql, ", NOW()), ");
}

// Returns the number of connectors stored, or -1 once a statement has failed. A connector that is
// already in the table, found by its name, keeps its row and place in the order; only its options
// are replaced. A new one is placed after all others.
int import_connectors(Import &im, dynconf3_t *store, const std::string &prefix) {
  int count = 0;
  DBH *h = im.handle();
  for (const SectionRef &s : sections_of(store, CONF_SECTION_CONNECTOR)) {
    kyt::Vbuf sql("SELECT id FROM " + table("cfg_connectors") + " WHERE name=");
    db_appendstring(h, sql.get(), s.name.c_str());
    int64_t id = im.first_number(sql.get());
    // failed() is asked too, since the -1 of a failed lookup must not be taken for a connector
    // that does not exist.
    if (id < 0 && !im.failed()) {
      // On an empty table MAX gives NULL, which COALESCE turns into 0, so the first connector gets
      // order 1; with a highest order of 4 the next gets 5.
      kyt::Vbuf order_sql("SELECT COALESCE(MAX(connector_order), 0) + 1 FROM " +
                          table("cfg_connectors"));
      int64_t order = im.first_number(order_sql.get());
      if (order < 1) order = 1;
      kyt::Vbuf insert("INSERT INTO " + table("cfg_connectors") +
                       " (name, connector_order, updated) VALUES (");
      db_appendstring(h, insert.get(), s.name.c_str());
      insert.append(", " + std::to_string(order) + ", NOW())");
      dbresult_t *r = im.run(insert.get());
      id = r && r->lastid > 0 ? r->lastid : -1;
      dbresult_free(r);
    }
    if (im.failed()) return -1;
    // Reached when the INSERT succeeded but reported no id above 0. Options could not be tied to
    // the connector, so it is neither filled nor counted.
    if (id < 0) {
      xlog(XLOG_WARNING, "%s: can't get id for connector `%s'\n", "dynconf_init_dbconfig",
           s.name.c_str());
      continue;
    }
    // Removing all options first makes the table match the store: an option no longer configured
    // disappears, and repeating the import does not add options twice.
    im.exec("DELETE FROM " + table("cfg_connectoroptions") +
            " WHERE connectorid=" + std::to_string(id));
    kyt::Vbuf values("INSERT INTO " + table("cfg_connectoroptions") +
                     " (connectorid, keyorder, keyname, value, updated) VALUES ");
    ValueCollector c{&im, &values, id, 0, prefix};
    dynconf3_section_foreach_value(s.section, import_value, &c);
    // A section without values would leave an INSERT with nothing after VALUES, which is a syntax
    // error and would fail the whole import.
    if (c.keyorder > 0) {
      vbuf_chop_all(values.get(), ", ");
      im.exec(values.get());
    }
    if (im.failed()) return -1;
    count++;
  }
  return count;
}

// The SET or VALUES parts of one plug-in or SAT-pool row: column names and literals in pairs.
using Columns = std::vector<std::pair<std::string, std::string>>;

// Updates the row with this name or inserts it. The values in `cols' go into the statement as they
// are, so callers pass numbers or literals already quoted. With the name p and instances 2, a new
// row gets `(name, updated, instances) VALUES ('p', NOW(), 2)' and an existing one `SET name='p',
// updated=NOW(), instances=2'. Setting `updated' lets the next dynconf_load_from_db notice the
// change.
int upsert(Import &im, const char *table_name, const std::string &name, const Columns &cols) {
  DBH *h = im.handle();
  kyt::Vbuf sql("SELECT id FROM " + table(table_name) + " WHERE name=");
  db_appendstring(h, sql.get(), name.c_str());
  const int64_t id = im.first_number(sql.get());
  // Must come before the id is judged: after a failed lookup the id is -1 as well and would lead
  // to an INSERT.
  if (im.failed()) return -1;
  kyt::Vbuf quoted;
  db_appendstring(h, quoted.get(), name.c_str());
  kyt::Vbuf out;
  if (id < 0) {
    out.append("INSERT INTO " + table(table_name) + " (name, updated");
    // Both loops walk `cols' in the same order, which keeps each value under its column. Name and
    // updated come first, so every further part can start with a comma even when `cols' is empty.
    for (const auto &[col, v] : cols) out.append(", " + col);
    out.append(") VALUES (" + quoted.str() + ", NOW()");
    for (const auto &[col, v] : cols) out.append(", " + v);
    out.append(")");
  } else {
    out.append("UPDATE " + table(table_name) + " SET name=" + quoted.str() + ", updated=NOW()");
    for (const auto &[col, v] : cols) out.append(", " + col + "=" + v);
    out.append(" WHERE id=" + std::to_string(id));
  }
  im.exec(out.get());
  return im.failed() ? -1 : 0;
}

std::string quoted_text(DBH *h, std::string_view text) {
  kyt::Vbuf b;
  db_appendstring2(h, b.get(), text.data(), static_cast<int>(text.size()));
  return b.str();
}

// The getter hands over a buffer that has to be destroyed here, so the text is copied out first.
std::string section_text(conf_section_t *s, conf_name_t key) {
  vbuf_t *v = nullptr;
  dynconf3_section_get_string_value(s, key, &v);
  std::string out(kyt::view(v));
  vbuf_destroy(v);
  return out;
}

int import_plugins(Import &im, dynconf3_t *store, const std::string &prefix) {
  int count = 0;
  DBH *h = im.handle();
  for (const SectionRef &s : sections_of(store, CONF_SECTION_PLUGIN)) {
    Columns cols = {
        {"instances",
         std::to_string(dynconf3_section_get_long_value(s.section, CONF_PLUGIN_INSTANCES, 1))},
        // OFFSET is a reserved word of MariaDB: the column is named quoted.
        {"`offset`",
         std::to_string(dynconf3_section_get_long_value(s.section, CONF_PLUGIN_OFFSET, 0))}};
    const std::string library = section_text(s.section, CONF_PLUGIN_LIBRARY);
    const std::pair<const char *, std::string> texts[] = {
        {"library", std::string(trimmed_path(library, prefix))},
        {"config", section_text(s.section, CONF_PLUGIN_CONFIG)},
        {"dbprofile", section_text(s.section, CONF_PLUGIN_DBPROFILE)}};
    for (const auto &[col, text] : texts) {
      // Empty settings are left out of `cols': a new row gets the column's default, and an
      // existing row keeps what it had.
      if (!text.empty()) cols.emplace_back(col, quoted_text(h, text));
    }
    if (upsert(im, "cfg_plugins", s.name, cols) != 0) return -1;
    count++;
  }
  return count;
}

int import_satpools(Import &im, dynconf3_t *store) {
  int count = 0;
  DBH *h = im.handle();
  for (const SectionRef &s : sections_of(store, CONF_SECTION_SATPOOL)) {
    Columns cols;
    const std::pair<const char *, conf_name_t> numbers[] = {
        {"threaded", CONF_SAT_THREADED},
        {"quoted_reply", CONF_SAT_QUOTEDREPLY},
        {"ignore_destaddr", CONF_SAT_IGNORE_DESTADDR},
        {"random", CONF_SAT_RANDOM},
        {"expire", CONF_SAT_EXPIRE}};
    for (auto [col, key] : numbers) {
      // Numbers are set in any case, with 0 for what is not configured, so importing again also
      // switches off a flag that was removed from the files.
      cols.emplace_back(col, std::to_string(dynconf3_section_get_long_value(s.section, key, 0)));
    }
    const std::string range = section_text(s.section, CONF_SAT_ADDRESSRANGE);
    if (!range.empty()) cols.emplace_back("addressrange", quoted_text(h, range));
    if (upsert(im, "cfg_satpools", s.name, cols) != 0) return -1;
    count++;
  }
  return count;
}

const char *plural(int n) { return n == 1 ? "" : "s"; }

}  // namespace

extern "C" {

// Exports the tables into a directory named after their newest change. `name' is filled only when
// a new export was written completely; a result of 0 with an empty name means there was nothing
// new, and the caller falls back on lastok. 14 is returned when the profile, the connection or a
// table cannot be used, -1 when a directory or file cannot be made or a writer fails.
int dynconf_load_from_db(dynconf3_t *store, vbuf_t *name) {
  vbuf_init(name);
  dbprofile_t *p = config_profile(store);
  if (!p) {
    xlog(XLOG_WARNING, "%s: DBCONFIG requires a DB section and DBPROFILE\n", __func__);
    return 14;
  }
  kyt::DbHandle h(p, true);  // configuration rows carry passwords
  if (!h.get()) return 14;
  long long newest = 0;
  for (const char *t : kTables) {
    const std::string tname = table(t);
    // COALESCE makes an empty table, or one with `updated' unset throughout, count as 0, so it
    // never decides the newest time.
    Rows rows(h.get(), "SELECT UNIX_TIMESTAMP(COALESCE(MAX(updated), 0)) FROM " + tname);
    if (!rows.ok()) {
      xlog(XLOG_ERROR, "%s: Can't access database table `%s'\n", __func__, tname.c_str());
      return 14;
    }
    const long long at = rows.next() ? std::atoll(std::string(rows[0]).c_str()) : 0;
    xlog(XLOG_DEBUG2, "%s: table `%s' last updated at %lld\n", __func__, tname.c_str(), at);
    if (at > newest) newest = at;
  }
  if (newest == 0) {
    xlog(XLOG_INFO, "%s: Found no entries with column 'updated' set\n", __func__);
    return 0;
  }
  const std::string base = dbconfig_path();
  if (make_dir(base) < 0) {
    xlog(XLOG_WARNING, "%s: Directory `%s' can't be created.\n", __func__, base.c_str());
    return -1;
  }
  const time_t t = static_cast<time_t>(newest);
  struct tm tm {};
  localtime_r(&t, &tm);
  char export_name[64];
  // The change time in local time becomes the name: 14:07:09 on 5 March 2024 has tm_year 124, of
  // which 24 is used, giving `2024-03-05_14:07:09'. The parts run from year to second, so the
  // names sort by time.
  snprintf(export_name, sizeof export_name, "20%02d-%02d-%02d_%02d:%02d:%02d", tm.tm_year % 100,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const std::string dir = dbconfig_path(export_name);
  const int made = make_dir(dir);
  // The directory itself marks this version as exported. That holds as well when the export broke
  // off or its configuration was not accepted: it is not tried again until a newer `updated' gives
  // another name, and meanwhile lastok is read.
  if (made == 1) {
    xlog(XLOG_DEBUG2, "%s: Directory `%s' already exists, no need to import anything.\n", __func__,
         dir.c_str());
    return 0;
  }
  if (made < 0) {
    xlog(XLOG_WARNING, "%s: Directory `%s' can't be created.\n", __func__, dir.c_str());
    return -1;
  }
  // The first writer that fails ends the export before the name is handed out, so a partly written
  // directory is not offered to the caller.
  for (auto writer : {write_connectors, write_general, write_plugins, write_satpools}) {
    if (const int rc = writer(h.get(), dir); rc != 0) return rc;
  }
  vbuf_append(name, export_name);
  return 0;
}

// Reads the files in the order readdir gives them, which is not sorted, and stops at the first
// that fails. The directory stays open; closing it is up to the caller.
int dynconf_parsedir(dynconf3_t *store, DIR *dir, const char *dirname) {
  if (!store || !dir || !dirname) return -1;
  while (struct dirent *e = readdir(dir)) {
    const std::string_view n = e->d_name;
    // The size test comes first, so that substr is never given a start beyond the end, and it
    // passes over a file called just `.cfg'.
    if (n.size() <= 4 || n.substr(n.size() - 4) != ".cfg") continue;
    const std::string path = std::string(dirname) + "/" + e->d_name;
    const int rc = dynconf3_parsefile(store, path.c_str(), 1);
    if (rc != 0) {
      xlog(XLOG_DEBUG, "%s: dynconf_parsefile returned %d for `%s'\n", __func__, rc, path.c_str());
      return rc;
    }
  }
  return 0;
}

// Reads the named export or, when there is no name or its directory cannot be opened, the one
// lastok points to.
int dynconf_read_dbconfig(dynconf3_t *store, const char *name) {
  const bool named = name && *name;
  const std::string lastok = dbconfig_path("lastok");
  std::string path;
  DIR *d = nullptr;
  if (named) {
    path = dbconfig_path(name);
    d = opendir(path.c_str());
    xlog(XLOG_DEBUG, "%s: opendir `%s' returned %p\n", __func__, path.c_str(),
         static_cast<void *>(d));
  }
  if (!d) {
    path = lastok;
    d = opendir(path.c_str());
    xlog(XLOG_DEBUG, "%s: opendir `%s' returned %p\n", __func__, path.c_str(),
         static_cast<void *>(d));
  }
  // Without a name a missing lastok is no error: nothing was ever exported and accepted, so the
  // store stays as it is and 0 is returned. With a name an export was expected, hence -1.
  if (!d) {
    if (named) {
      xlog(XLOG_ERROR, "%s: Can't open neither `%s' nor sibling directory `%s'\n", __func__,
           lastok.c_str(), name);
      return -1;
    }
    xlog(XLOG_INFO, "%s: Can't open `%s', but that is ok since the DB seems empty\n", __func__,
         lastok.c_str());
    return 0;
  }
  xlog(XLOG_INFO, "%s: Reading configuration files from `%s'\n", __func__, path.c_str());
  const int rc = dynconf_parsedir(store, d, path.c_str());
  closedir(d);
  return rc;
}

// The link's target is the bare directory name, which is resolved relative to the dbconfig
// directory the link lies in. When a step fails, the old link stays in place.
void dynconf_update_lastok(const char *name) {
  if (!name || !*name) return;
  const std::string link = dbconfig_path("lastok");
  const std::string tmp = link + ".new";
  // symlink() fails when the path exists, so a temporary link left by an interrupted run is
  // removed first.
  unlink(tmp.c_str());
  // A new link renamed over the old one: lastok is never missing, not even after a crash.
  if (symlink(name, tmp.c_str()) == 0 && rename(tmp.c_str(), link.c_str()) == 0) {
    xlog(XLOG_DEBUG2, "%s: Created symlink from `%s' to `%s'\n", __func__, name, link.c_str());
  } else {
    xlog(XLOG_DEBUG2, "%s: could not create symlink from `%s' to `%s'\n", __func__, name,
         link.c_str());
    unlink(tmp.c_str());
  }
}

void dynconf_remove_current(void) {
  const std::string current = dbconfig_path("current");
  xlog(XLOG_DEBUG, "%s: Couldn't use the configuration in `%s', removing the symlink\n", __func__,
       current.c_str());
  struct stat st;
  // lstat looks at the link and not at its target, so a link whose target is gone is found and
  // removed too. unlink takes away the link alone; the directory it points to stays.
  if (lstat(current.c_str(), &st) == 0) unlink(current.c_str());
}

// Notes the accepted export in the kytsystem table. The result of the statement is not passed on:
// the configuration is in use already, and lastok on disk is what the next start reads.
void dynconf3_update_dbconfig(dynconf3_t *store, const char *name) {
  if (!name) return;
  dbprofile_t *p = config_profile(store);
  if (!p) return;
  std::string key = "dbconfig_lastok";
  const long node = dynconf3_get_long_value(store, CONF_NODEID, 0);
  // Nodes that share a database get a row each: node 3 writes `dbconfig_lastok_3', and without a
  // node id above 0 the key has no suffix.
  if (node > 0) key += "_" + std::to_string(node);
  xlog(XLOG_DEBUG, "%s: Set kytsystem.%s to `%s'\n", __func__, key.c_str(), name);
  kyt::DbHandle h(p, true);
  if (!h.get()) return;
  kyt::Vbuf quoted;
  db_appendstring(h.get(), quoted.get(), name);
  // The key is put between quotes directly, as it consists of a fixed word and a number; the name
  // goes in as a literal from db_appendstring, used for both the insert and the update.
  const std::string sql = "INSERT INTO " + table("kytsystem") + " (keyname, value) VALUES ('" +
                          key + "', " + quoted.str() +
                          ") ON DUPLICATE KEY UPDATE value=" + quoted.str();
  dbh_run_sql(h.get(), kyt::Vbuf(sql).get());
}

int dynconf_init_dbconfig(dynconf3_t *store) {
  dbprofile_t *p = config_profile(store);
  if (!p) {
    xlog(XLOG_WARNING, "%s: this operation requires a DB section and DBPROFILE\n", __func__);
    return -1;
  }
  kyt::DbHandle h(p, true);
  if (!h.get()) return -1;
  const std::string prefix = kyt::installation_path("");
  Import im(h.get());
  im.exec("BEGIN");
  // Each import runs only when the one before it gave no -1, so a negative value in `satpools'
  // stands for a failure in any of the three.
  const int connectors = import_connectors(im, store, prefix);
  const int plugins = connectors < 0 ? -1 : import_plugins(im, store, prefix);
  const int satpools = plugins < 0 ? -1 : import_satpools(im, store);
  if (im.failed() || satpools < 0) {
    // Nothing half-copied stays: the transaction goes as a whole.
    dbh_run_sql(h.get(), kyt::Vbuf("ROLLBACK").get());
    xlog(XLOG_ERROR, "%s: a statement failed, the database configuration is unchanged\n", __func__);
    return -1;
  }
  // COMMIT goes through Import, so its failure shows in failed() and the summary is not printed.
  im.exec("COMMIT");
  if (im.failed()) return -1;
  // The summary is meant for whoever ran the import, so log output to stdout is switched on for it
  // and then put back to what it was.
  const int was = log_getstdout();
  log_setstdout(1);
  xlog(XLOG_INFO,
       "Added %d connector%s, %d plugin%s, %d sat pool%s to configuration in database.\n",
       connectors, plural(connectors), plugins, plural(plugins), satpools, plural(satpools));
  xlog(XLOG_INFO, "Not importing general options into the database.\n");
  log_setstdout(was);
  return 0;
}

// Brings the database configuration into the store and applies it, falling back once on the last
// good export. The steps are export, read, apply, and only then moving lastok, so that lastok
// never names a configuration that `apply' refused. On the fallback *store is replaced: callers
// must fetch it again afterwards and drop pointers into the old store.
int dynconf_update_from_db(dynconf3_t **store, dynconf_apply_t apply, void *arg) {
  if (!store || !*store || !apply) return -1;
  dynconf3_t *s = *store;
  // Without DBCONFIG the store is applied as read from the files, and neither the database nor the
  // dbconfig directory is touched.
  if (dynconf3_get_long_value(s, CONF_DBCONFIG, 0) <= 0) return apply(s, arg);
  xlog(XLOG_DEBUG, "%s: Checking for new configuration in the database\n", __func__);
  kyt::Vbuf name;
  int rc = dynconf_load_from_db(s, name.get());
  if (rc == 0) {
    rc = dynconf_read_dbconfig(s, name.c_str());
    if (rc == 0) rc = apply(s, arg);
    if (rc == 0) {
      // An empty name means that lastok itself was read, or that there was no export at all, so
      // there is nothing new to record.
      if (!name.empty()) {
        dynconf_update_lastok(name.c_str());
        dynconf3_update_dbconfig(s, name.c_str());
      }
      return 0;
    }
  }
  dynconf_remove_current();
  // The failed export may have added sections and options to the store: the last good one goes
  // into a store read from the files again.
  dynconf3_discard(s);
  *store = s = dynconf3_new();
  // *store is NULL in this case, as the old store is already gone; callers have to expect that
  // together with -1.
  if (!s) return -1;
  // No name is given, so lastok is read. If there is none, this returns 0 and `apply' gets the
  // configuration of the files alone. The outcome of this second try is final.
  rc = dynconf_read_dbconfig(s, nullptr);
  if (rc == 0) rc = apply(s, arg);
  return rc;
}

}  // extern "C"
