/*
 * Turns configuration files and KYT_ environment variables into stores of typed values, kept by
 * key number, general or per named section. dynconf3_init registers the keys and must run before a
 * store is built. dynconf3_new loads the environment, then server.cfg, then the per-host file; a
 * matched line opens or closes a section or goes through dc3_add_value to conf_entry_set.
 * dynconf3_use makes a finished store the active one and frees its predecessor, so pointers into
 * the old store end there. Getters return the first value of a key, and section getters also
 * follow INHERIT between connectors.
 */
#include "foundation/dynconf3.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <kyt/memory.h>
#include "foundation/config_reader.h"
#include "foundation/conftype.h"
#include "foundation/log.h"
#include "foundation/matcher.h"
#include "foundation/mutex.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"

extern "C" char **environ;

extern "C" {
// When set, it is read instead of environ, but only at the first environment load: later stores
// reuse the lines copied then, until dynconf3_destroy.
char **kyt_envp = nullptr;
}

// One map per section type, so the same keyword may stand for different key numbers in different
// sections. The number found is the index into module.entries and into a store's value lists.
struct conf_name_map_s {
  std::unordered_map<std::string, conf_name_t> names;
};

// Both members hold the same pointers: free_store frees the sections through `order`, while
// `index` only serves look-ups. A new section has to go into both.
struct conf_section_map_s {
  std::vector<std::pair<std::string, conf_section_t *>> order;  // first creation first
  std::unordered_map<std::string, conf_section_t *> index;
};

namespace {

// The configuration file grammar, matched anchored at the start of each line. The result (one
// more than the highest group set) selects the action in dc3_read_line.
constexpr const char *kLineGrammar =
    "(?:^#.*)|(>(?:\\s+#.*)?)|(?:([A-Z]+)\\s+([^\\s]+)\\s+<(?:\\s+#.*)?)|"
    "(?:(?:([^=]+)(?:=(.*[^\\s]+))?)?(?:\\s+#.*))|(?:(?:([^=]+)(?:=(.*))?)?)";

// Environment names: KYT_<type>_<section>__<key> or KYT_<key>. Matched on the name followed by
// "=" only, never on the value, so a value holding "_", "__" or "=" cannot change the name.
constexpr const char *kEnvGrammar = "(KYT_([^_]+)_(.+)__([^=]+)=(.*))|(KYT_([^=]+)=(.*))";

// Each result is the last group its form sets, plus one: a closing ">" sets group 1 and gives 2, a
// section line sets groups 2 and 3 and gives 4. A group added to the grammar shifts these values
// and the group numbers used in dc3_read_line.
constexpr int kLineEndSection = 2;
constexpr int kLineStartSection = 4;
constexpr int kLineKeyCommentNoValue = 5;
// "KEY=25 #note" sets groups 4 and 5, the value being "25"; without white space before "#" the
// line takes the last form and "#note" belongs to the value.
constexpr int kLineKeyValueComment = 6;
constexpr int kLineKeyNoValue = 7;
// "KEY=" lands here with an empty text, because group 7 takes part in the match; only "KEY"
// without "=" gives kLineKeyNoValue and a NULL text. conf_entry_set treats the two differently.
constexpr int kLineKeyValue = 8;
// The sectioned form sets groups 1 to 5, hence 6; the general form sets groups 6 to 8, hence 9.
// The value group counts although it is matched empty.
constexpr int kEnvSectioned = 6;
constexpr int kEnvGeneral = 9;

// Indexed by section number, so the order must follow conf_section_no_t. The general section has
// no word, and dc3_start_section begins its search after it.
constexpr const char *section_words[CONF_SECTION_COUNT] = {
    "", "CONNECTOR", "CONNECTORGROUP", "DB", "DOMAIN", "PLUGIN", "SATPOOL", "SERVICE", "THROTTLE"};

constexpr size_t kMaxHostFileName = 255;

// State shared by all stores. `lock` guards `current` and the parsing of files, which shares
// `matcher`; `env_lock` guards `env_lines`, `env_taken` and `env_matcher`.
struct Module {
  bool initialized = false;
  pbuf_t entries{};  // conf_entry_t by key number
  conf_name_map_t section_names[CONF_SECTION_COUNT];
  regexp_matcher_t matcher{};
  regexp_matcher_t env_matcher{};
  config_reader_t reader{};
  mutex_t *lock = nullptr;
  mutex_t *env_lock = nullptr;
  bool env_taken = false;
  std::vector<std::string> env_lines;
  // Owned: dynconf3_use frees it when another store or NULL takes its place.
  dynconf3_t *current = nullptr;
  std::atomic<time_t> activated_at{0};  // of `current`, readable without the lock
};

Module module;

// ---- values ------------------------------------------------------------------------------

void free_value(void *p) {
  // Also called for a value whose parsing failed. The struct was allocated zeroed, so members the
  // parser did not set are still NULL here.
  auto v = static_cast<conf_value_t *>(p);
  vbuf_destroy(v->string_value);
  vbuf_destroy(v->original_value);
  refcounter_free(v->url_value);
  ovk_free(v);
}

// Destructor for the slots of `values`: each slot is the list of one key's values, and that list
// frees the values themselves through free_value.
void free_value_list(void *p) { pbuf_free(static_cast<pbuf_t *>(p)); }

void free_entry(void *p) {
  auto e = static_cast<conf_entry_t *>(p);
  vbuf_freeptr(&e->name);
  ovk_free(e);
}

// Values lie in two levels: the outer array is indexed by key number, the inner list keeps the
// order in which values were added. A key without values has no list, so callers rely on the pbuf
// functions accepting NULL.
const pbuf_t *values_of(const pbuf_t *values, conf_name_t key) {
  return static_cast<const pbuf_t *>(pbuf_getat(values, key));
}

// The earliest value wins. Since the environment is loaded before the files, its value is the one
// found here.
conf_value_t *first_value(const pbuf_t *values, conf_name_t key) {
  return static_cast<conf_value_t *>(pbuf_getat(values_of(values, key), 0));
}

// NULL for CONF_NO_NAME too, since register_key refuses that number; dc3_add_value uses this to
// recognise an unknown keyword.
conf_entry_t *entry_of(conf_name_t key) {
  return static_cast<conf_entry_t *>(pbuf_getat(&module.entries, key));
}

// The text of a value: as stored for text types, as written for the others.
const vbuf_t *text_of(const conf_value_t *v) {
  return v->string_value ? v->string_value : v->original_value;
}

// The caller's `type`, not the registered one, decides what is appended: a new url_t or a new
// vbuf_t, which then belongs to `dest`. An address url_create does not accept is left out, and
// other types append nothing.
void append_value(pbuf_t *dest, const conf_value_t *v, conf_type_t type) {
  const vbuf_t *text = text_of(v);
  if (!text) return;
  if (type == CONF_TYPE_ADDRESS) {
    if (url_t *url = url_create(vbuf_notnull(text))) pbuf_append(dest, url);
  } else if (type == CONF_TYPE_STRING) {
    pbuf_append(dest, vbuf_createbuf2(text->ptr, vbuf_length(text)));
  }
}

void append_values(pbuf_t *dest, const pbuf_t *values, conf_name_t key, conf_type_t type) {
  const pbuf_t *list = values_of(values, key);
  for (int i = 0; i < pbuf_size(list); i++) {
    append_value(dest, static_cast<const conf_value_t *>(pbuf_getat(list, i)), type);
  }
}

// ---- stores and sections -----------------------------------------------------------------

conf_section_t *new_section(dynconf3_t *conf, conf_section_no_t no) {
  auto s = static_cast<conf_section_t *>(ovk_calloc(1, sizeof(conf_section_t)));
  // walk_inheritance looks up parents through this pointer, so a connector inherits only within
  // its own store.
  s->conf = conf;
  s->section_no = no;
  pbuf_init(&s->values, 16, 0, free_value_list);
  return s;
}

void free_section(conf_section_t *s) {
  pbuf_destroy(&s->values);
  ovk_free(s);
}

void free_store(dynconf3_t *conf) {
  if (!conf) return;
  pbuf_destroy(&conf->values);
  for (conf_section_map_t *map : conf->sections) {
    // The slot of the general section stays NULL, since dynconf3_new creates maps only for the
    // named types.
    if (!map) continue;
    for (auto &[name, section] : map->order) free_section(section);
    delete map;
  }
  ovk_free(conf->current_section_name);
  ovk_free(conf);
}

conf_section_t *find_section(const dynconf3_t *conf, conf_section_no_t no, std::string_view name) {
  if (!conf || no <= CONF_SECTION_GENERAL || no >= CONF_SECTION_COUNT || !conf->sections[no]) {
    return nullptr;
  }
  const auto &index = conf->sections[no]->index;
  auto it = index.find(std::string(name));
  return it == index.end() ? nullptr : it->second;
}

// Visits the section and then, for connector sections, its INHERIT ancestors nearest first,
// until `visit` returns true. A parent met before ends the walk with one ERROR per section.
template <class Visit>
void walk_inheritance(conf_section_t *section, Visit &&visit) {
  // The start counts as met, so a connector naming itself as its parent is caught at the first
  // step.
  std::vector<conf_section_t *> met{section};
  for (conf_section_t *cur = section; cur;) {
    if (visit(cur)) return;
    if (cur->section_no != CONF_SECTION_CONNECTOR) return;
    // Reads only the section's own INHERIT; section_value would call this walk again.
    const conf_value_t *inherit = first_value(&cur->values, CONF_CONNECTOR_INHERIT);
    if (!inherit || !inherit->string_value) return;
    const char *parent_name = vbuf_notnull(inherit->string_value);
    conf_section_t *parent = find_section(cur->conf, CONF_SECTION_CONNECTOR, parent_name);
    if (!parent) return;
    // With A inheriting B and B inheriting A, the walk visits A and B, then finds A among those
    // met. The mark goes on B, whose INHERIT closes the loop.
    for (conf_section_t *seen : met) {
      if (seen != parent) continue;
      // Readers of one section may run on several threads: the mark is set atomically.
      std::atomic_ref<uint32_t> flags(cur->flags);
      // fetch_or returns the flags as they were before, so of several threads arriving here only
      // the one that set the bit logs the error.
      if (!(flags.fetch_or(CONF_SECTION_LOOP_REPORTED) & CONF_SECTION_LOOP_REPORTED)) {
        xlog(XLOG_ERROR, "%s: INHERIT loop detected for connector `%s'\n", __func__, parent_name);
      }
      return;
    }
    met.push_back(parent);
    cur = parent;
  }
}

// The nearest section holding the key wins, so a connector's own value hides those of its
// ancestors. A NULL section gives NULL, which the getters turn into their default.
conf_value_t *section_value(conf_section_t *section, conf_name_t key) {
  conf_value_t *found = nullptr;
  if (!section) return nullptr;
  walk_inheritance(section, [&](conf_section_t *s) {
    found = first_value(&s->values, key);
    return found != nullptr;
  });
  return found;
}

// ---- reading ------------------------------------------------------------------------------

conf_name_t lookup_key(const conf_name_map_t *map, const std::string &name) {
  if (!map) return CONF_NO_NAME;
  // The full name is tried first, so a registered keyword that itself ends in "_<number>" keeps
  // its own key.
  auto it = map->names.find(name);
  if (it != map->names.end()) return it->second;
  // A repeatable key takes further values under KEY_<number>, any number strtol reads whole.
  const size_t us = name.rfind('_');
  if (us == std::string::npos) return CONF_NO_NAME;
  char *end;
  std::strtol(name.c_str() + us + 1, &end, 0);
  // "KEY_2" passes and is looked up as "KEY"; "KEY_2x" stops at "x" and is unknown. The number
  // itself is dropped: values keep the order they were read in, not the order of their numbers.
  if (*end != '\0') return CONF_NO_NAME;
  it = map->names.find(name.substr(0, us));
  return it == map->names.end() ? CONF_NO_NAME : it->second;
}

int dc3_start_section(dynconf3_t *conf, const char *type, const char *name) {
  xlog(XLOG_DEBUG2, "%s: start section type `%s' named `%s'\n", __func__, type, name);
  ovk_free(conf->current_section_name);
  conf->current_section_name = xstrdup(name);
  for (int no = CONF_SECTION_CONNECTOR; no < CONF_SECTION_COUNT; no++) {
    if (std::strcmp(type, section_words[no]) != 0) continue;
    const auto section_no = static_cast<conf_section_no_t>(no);
    conf_section_t *s = find_section(conf, section_no, name);
    // A section opened again continues the existing one, so blocks from the environment and from
    // both files add up under one name, and its place in `order` does not change.
    if (!s) {
      s = new_section(conf, section_no);
      conf->sections[no]->order.emplace_back(name, s);
      conf->sections[no]->index.emplace(name, s);
    }
    conf->current_section = s;
    // From here until the section ends, keywords are looked up among those of this section type.
    conf->name_map = &module.section_names[no];
    return 0;
  }
  config_reader_reason("unknown section type");
  return -1;
}

// Does no harm when no section is open, which lets dynconf3_new and dc3_load_env_entry call it
// just to get back to the general level.
void dc3_end_section(dynconf3_t *conf) {
  xlog(XLOG_DEBUG2, "%s: end current section\n", __func__);
  ovk_free(conf->current_section_name);
  conf->current_section_name = nullptr;
  conf->current_section = nullptr;
  conf->name_map = &module.section_names[CONF_SECTION_GENERAL];
}

// Stores one value of a known key; text is NULL for a key written alone.
int conf_entry_set(dynconf3_t *conf, conf_name_t key, const conf_entry_t *entry, const char *text,
                   bool from_env) {
  pbuf_t *target = conf->current_section ? &conf->current_section->values : &conf->values;
  auto list = static_cast<pbuf_t *>(pbuf_getat(target, key));
  auto first = static_cast<const conf_value_t *>(pbuf_getat(list, 0));
  // A file value for a key already set from the environment is skipped with success, not refused.
  // Environment values are loaded first, so a key's list never mixes the two origins.
  if (!from_env && first && (first->flags & CONF_VALUE_FROM_ENV)) {
    xlog(XLOG_DEBUG, "%s: Option `%s' already set from the environment\n", __func__,
         vbuf_notnull(&entry->name));
    return 0;
  }
  // Concerns a key written without "=" only. "KEY=" arrives as an empty text and is left to
  // conf_type_parse to judge.
  if (!text && entry->type != CONF_TYPE_BOOLEAN && entry->type != CONF_TYPE_OPTIONAL_STRING) {
    xlog(XLOG_WARNING, "%s: option `%s' cannot be empty\n", __func__, vbuf_notnull(&entry->name));
    config_reader_reason("the option needs a value");
    return -1;
  }
  auto v = static_cast<conf_value_t *>(ovk_calloc(1, sizeof(conf_value_t)));
  // Parsed before the list is touched, so a refused value leaves the earlier ones as they were.
  if (conf_type_parse(entry, text ? text : "", v) != 0) {
    free_value(v);
    return -1;
  }
  v->flags = from_env ? CONF_VALUE_FROM_ENV : 0;
  if (text) v->original_value = vbuf_createbuf(text);
  if (!list) {
    list = pbuf_create(2, 0, free_value);
    pbuf_putat(target, key, list);
  }
  pbuf_append(list, v);
  return 0;
}

int dc3_add_value(dynconf3_t *conf, const char *name, const char *text, bool from_env) {
  const conf_name_t key = lookup_key(conf->name_map, name);
  const conf_entry_t *entry = entry_of(key);
  // Covers both a name missing from the map and a number without an entry. For a file line the -1
  // makes the line fail.
  if (!entry) {
    xlog(XLOG_INFO, "%s: unknown keyword `%s'\n", __func__, name);
    config_reader_reason(conf->current_section ? "unknown keyword in this section"
                                               : "unknown keyword");
    return -1;
  }
  // A retired keyword is accepted without being stored, so a configuration that still has it
  // loads.
  if (entry->importance == CONF_UNUSED) {
    xlog(XLOG_INFO,
         "%s: keyword `%s' is no longer used and can safely be removed from the configuration\n",
         __func__, name);
    return 0;
  }
  // The log gets the form conf_type_append_shown makes for this entry, never `text` itself,
  // because the value may belong to a secret key.
  kyt::StackVbuf<128> shown;
  conf_type_append_shown(entry, text, shown.get());
  xlog(XLOG_DEBUG2, "%s: set `%s' (key %d) to `%s'\n", __func__, name, key, shown.c_str());
  return conf_entry_set(conf, key, entry, text, from_env);
}

// Called by the config reader for a line: 0 accepts it, -1 refuses it with the reason set. The
// groups live in the shared module.matcher, so parsing must stay under module.lock.
int dc3_read_line(void *obj, const vbuf_t *line) {
  auto conf = static_cast<dynconf3_t *>(obj);
  regexp_matcher_t *m = &module.matcher;
  const int rc = matcher_match(m, vbuf_notnull(line));
  switch (rc) {
    case 1:  // a comment, or a line starting with "="
      return 0;
    case kLineEndSection:
      dc3_end_section(conf);
      return 0;
    case kLineStartSection:
      return dc3_start_section(conf, matcher_result(m, 2), matcher_result(m, 3));
    case kLineKeyCommentNoValue:
      return dc3_add_value(conf, matcher_result(m, 4), nullptr, false);
    case kLineKeyValueComment:
      return dc3_add_value(conf, matcher_result(m, 4), matcher_result(m, 5), false);
    case kLineKeyNoValue:
      return dc3_add_value(conf, matcher_result(m, 6), nullptr, false);
    case kLineKeyValue:
      return dc3_add_value(conf, matcher_result(m, 6), matcher_result(m, 7), false);
    default:
      config_reader_reason("neither an option nor a section line");
      return -1;
  }
}

// A failing configuration line as it may be printed: a secret key's value masked, an address
// with its user information redacted, and the value of an unknown key (a misspelt PASSWORD, say)
// left out.
void dc3_mask_line(const vbuf_t *line, vbuf_t *out) {
  const std::string_view text = kyt::view(line);
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    vbuf_appendbuf(out, line);  // a section line, or a key alone: no value to hide
    return;
  }
  const std::string name(text.substr(0, eq));
  bool known = false;
  // The section of the line is not known here, so the name is tried in every section type. One
  // type where the key is secret or an address is enough to have it masked, which is why a
  // harmless match does not end the loop.
  for (const conf_name_map_t &map : module.section_names) {
    const conf_entry_t *entry = entry_of(lookup_key(&map, name));
    if (!entry) continue;
    known = true;
    if (!entry->secret && entry->type != CONF_TYPE_ADDRESS) continue;
    kyt::append(out, text.substr(0, eq + 1));
    // The value runs to the end of the line, whose storage ends in a NUL.
    conf_type_append_shown(entry, text.data() + eq + 1, out);
    return;
  }
  if (known) {
    vbuf_appendbuf(out, line);
  } else {
    kyt::append(out, text.substr(0, eq + 1));
    vbuf_append(out, "***");
  }
}

void dc3_load_env_entry(dynconf3_t *conf, const std::string &entry) {
  const size_t eq = entry.find('=');
  if (eq == std::string::npos) return;
  const std::string name = entry.substr(0, eq);
  const char *value = entry.c_str() + eq + 1;
  regexp_matcher_t *m = &module.env_matcher;
  // The grammar needs the "=", so it is put back after the name. The value is passed on separately
  // and points into `entry`.
  const int rc = matcher_match(m, (name + "=").c_str());
  if (rc == kEnvSectioned) {
    std::string section(matcher_result(m, 3));
    // Stands in for "-", which shells do not allow in variable names: in
    // KYT_DOMAIN_my_DASH_host__KEY group 3 is "my_DASH_host" and becomes "my-host". The 6 is the
    // length of "_DASH_".
    for (size_t at; (at = section.find("_DASH_")) != std::string::npos;) {
      section.replace(at, 6, 1, '-');
    }
    if (dc3_start_section(conf, matcher_result(m, 2), section.c_str()) == 0) {
      // The result is not used: an unknown keyword or a refused value does not stop the load, and
      // a value from the files can still set that key.
      dc3_add_value(conf, matcher_result(m, 4), value, true);
    }
  } else if (rc == kEnvGeneral) {
    // The entry before may have left a section open, and a general key would then be looked up in
    // it.
    dc3_end_section(conf);
    dc3_add_value(conf, matcher_result(m, 7), value, true);
  } else if (rc >= 0) {
    // Only the name is logged, not the value. A negative result, no match at all, is passed over
    // silently.
    xlog(XLOG_INFO, "%s: match returned unexpected value %d for env: `%s'\n", __func__, rc,
         name.c_str());
  }
}

void dc3_load_environment(dynconf3_t *conf) {
  kyt::MutexLock guard(module.env_lock);
  // The lines are copied once, at the first store built, so later stores see the same environment
  // even if the process has changed it since.
  if (!module.env_taken) {
    module.env_taken = true;
    for (char **e = kyt_envp ? kyt_envp : environ; e && *e; e++) {
      if (std::strncmp(*e, "KYT", 3) == 0) module.env_lines.emplace_back(*e);
    }
  }
  for (const std::string &entry : module.env_lines) dc3_load_env_entry(conf, entry);
}

// Logs each missing option before failing, so one run shows them all. Only named sections that
// exist are checked, and an inherited value does not count: a connector must hold its mandatory
// options itself.
int verify_mandatory_options(dynconf3_t *conf) {
  int missing = 0;
  for (int no = CONF_SECTION_CONNECTOR; no < CONF_SECTION_COUNT; no++) {
    for (const auto &[name, section] : conf->sections[no]->order) {
      for (int i = 0; i < conf_keys_count; i++) {
        const conf_key_t &k = conf_keys[i];
        if (k.section_no != no || k.importance != CONF_MANDATORY) continue;
        if (first_value(&section->values, k.key)) continue;
        xlog(XLOG_INFO, "%s: section `%s' is missing the mandatory option `%s'\n",
             "dynconf3_verify_mandatory_options", name.c_str(), k.name);
        missing++;
      }
    }
  }
  return missing ? -1 : 0;
}

int parse_locked(dynconf3_t *conf, const char *filename, bool missing_ok) {
  // A copy, so that the flag for a missing file applies to this one read and not to later ones.
  config_reader_t reader = module.reader;
  if (missing_ok) reader.flags |= CONFIG_READER_MISSING_OK;
  return config_reader_read(&reader, filename, conf);
}

std::string host_file_name() {
  // Zeroed and passed one byte short, so the name stays terminated even if gethostname cuts it
  // off.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string name = std::string("server.cfg.") + host;
  // The prefix has 11 characters and the host up to 255, so the sum can reach 266 and is cut to
  // 255.
  if (name.size() > kMaxHostFileName) name.resize(kMaxHostFileName);
  return name;
}

// Ignores a NULL name and numbers out of range. REQUIRES: module.lock held.
void register_key(conf_section_no_t no, const char *name, conf_name_t key, conf_type_t type,
                  conf_importance_t importance, int secret) {
  if (!name || no < CONF_SECTION_GENERAL || no >= CONF_SECTION_COUNT || key <= CONF_NO_NAME ||
      key >= CONF_NAME_COUNT) {
    return;
  }
  auto e = static_cast<conf_entry_t *>(ovk_calloc(1, sizeof(conf_entry_t)));
  e->type = type;
  e->importance = importance;
  vbuf_init0(&e->name);
  vbuf_append(&e->name, name);
  e->secret = secret;
  pbuf_putat(&module.entries, key, e);
  module.section_names[no].names[name] = key;
}

// A number of the first general value: from the given store without a lock (its owner keeps it
// still), from the active one under the configuration lock.
template <class T>
T general_number(dynconf3_t *conf, conf_name_t key, T def, T conf_value_t::*field) {
  if (conf) {
    const conf_value_t *v = first_value(&conf->values, key);
    return v ? v->*field : def;
  }
  kyt::MutexLock guard(module.lock);
  const conf_value_t *v = module.current ? first_value(&module.current->values, key) : nullptr;
  return v ? v->*field : def;
}

void foreach_section_locked(dynconf3_t *conf, conf_section_no_t no,
                            dynconf3_section_callback_t callback, void *arg) {
  if (!conf || !callback || no < CONF_SECTION_GENERAL || no >= CONF_SECTION_COUNT) return;
  if (no == CONF_SECTION_GENERAL) {
    // A stand-in section over the general values, which it does not own.
    conf_section_t general{};
    general.conf = conf;
    general.section_no = CONF_SECTION_GENERAL;
    general.values = conf->values;
    callback("general", &general, arg);
    return;
  }
  for (const auto &[name, section] : conf->sections[no]->order) {
    callback(name.c_str(), section, arg);
  }
}

}  // namespace

extern "C" {

void dc3_init_tables(void) {
  kyt::MutexLock guard(module.lock);
  for (int i = 0; i < conf_keys_count; i++) {
    const conf_key_t &k = conf_keys[i];
    register_key(k.section_no, k.name, k.key, k.type, k.importance, k.secret);
  }
}

// dynconf3_new reads the key tables for the environment without module.lock, so further keys must
// be registered before threads start building stores.
void dc3_add_entry(conf_section_no_t section_no, const char *name, conf_name_t key,
                   conf_type_t type, conf_importance_t importance) {
  kyt::MutexLock guard(module.lock);
  register_key(section_no, name, key, type, importance, 0);
}

// The flag is not guarded, so the first call must not race with another; further calls do nothing.
void dynconf3_init(void) {
  if (module.initialized) return;
  module.initialized = true;
  module.lock = mutex_create();
  module.env_lock = mutex_create();
  pbuf_init(&module.entries, CONF_NAME_COUNT, 0, free_entry);
  matcher_init_regexp(&module.matcher, kLineGrammar);
  matcher_init_regexp(&module.env_matcher, kEnvGrammar);
  // Comments are left to the grammar: "#" only starts one after white space.
  config_reader_init(&module.reader, dc3_read_line, CONFIG_READER_KEEP_COMMENTS);
  module.reader.mask_line = dc3_mask_line;
  // Last, because it takes module.lock and fills the entries set up above.
  dc3_init_tables();
}

void dynconf3_destroy(void) {
  if (!module.initialized) return;
  // Comes first, as it takes module.lock and frees the active store. Stores never made active stay
  // with their owners, who must discard them.
  dynconf3_use(nullptr);
  pbuf_destroy(&module.entries);
  for (conf_name_map_t &map : module.section_names) map.names.clear();
  matcher_destroy(&module.matcher);
  matcher_destroy(&module.env_matcher);
  module.env_lines.clear();
  module.env_taken = false;
  mutex_destroy(module.env_lock);
  mutex_destroy(module.lock);
  module.env_lock = module.lock = nullptr;
  module.initialized = false;
}

// The caller owns the result and passes it to dynconf3_use or dynconf3_discard. NULL when a file
// fails to parse or a mandatory option is missing; the active store is untouched either way.
dynconf3_t *dynconf3_new(void) {
  auto conf = static_cast<dynconf3_t *>(ovk_calloc(1, sizeof(dynconf3_t)));
  pbuf_init(&conf->values, 16, 0, free_value_list);
  for (int no = CONF_SECTION_CONNECTOR; no < CONF_SECTION_COUNT; no++) {
    conf->sections[no] = new conf_section_map_t;
  }
  conf->name_map = &module.section_names[CONF_SECTION_GENERAL];
  dc3_load_environment(conf);
  // Closes a section the last environment entry may have left open; otherwise the first lines of
  // server.cfg would go into it.
  dc3_end_section(conf);
  int rc;
  {
    kyt::MutexLock guard(module.lock);
    rc = parse_locked(conf, "server.cfg", false);
    // The per-host file continues where server.cfg ended, inside a section if it ended in one.
    if (rc == 0) rc = parse_locked(conf, host_file_name().c_str(), true);
  }
  // Only after both files, since the per-host file may supply an option that server.cfg lacks.
  if (rc == 0) rc = verify_mandatory_options(conf);
  if (rc != 0) {
    free_store(conf);
    return nullptr;
  }
  return conf;
}

void dynconf3_use(dynconf3_t *conf) {
  kyt::MutexLock guard(module.lock);
  // Using the active store again keeps it and only renews its activation time. In other cases the
  // old store is freed here, with the sections and values that callers may still point to.
  if (module.current != conf) free_store(module.current);
  if (conf) conf->activated_at = xgetsecs2(__func__);
  module.current = conf;
  // Copied into the atomic for dynconf3_activated_at, which takes no lock; 0 means that no store
  // is active.
  module.activated_at.store(conf ? conf->activated_at : 0);
}

// Only for a store that is not active: dynconf3_use would free the active one a second time.
void dynconf3_discard(dynconf3_t *conf) { free_store(conf); }

// Adds to what the store holds, starting in the section the previous read left open, if any.
// Mandatory options are not checked again.
int dynconf3_parsefile(dynconf3_t *conf, const char *filename, int missing_ok) {
  if (!conf) return -1;
  kyt::MutexLock guard(module.lock);
  return parse_locked(conf, filename, missing_ok != 0);
}

long dynconf3_get_long_value(dynconf3_t *conf, conf_name_t key, long def) {
  return general_number(conf, key, def, &conf_value_t::long_value);
}

double dynconf3_get_float_value(dynconf3_t *conf, conf_name_t key, double def) {
  return general_number(conf, key, def, &conf_value_t::float_value);
}

// Afterwards *value is set, and empty if the key has no value; a buffer passed in is reused. The
// text is copied under the lock, so it outlives a change of the active store.
void dynconf3_get_string_value(dynconf3_t *conf, conf_name_t key, vbuf_t **value) {
  if (!value) return;
  if (*value) {
    vbuf_init(*value);
  } else {
    *value = vbuf_create(0, 0);
  }
  kyt::MutexLock guard(module.lock);
  const dynconf3_t *c = conf ? conf : module.current;
  const conf_value_t *v = c ? first_value(&c->values, key) : nullptr;
  if (v) vbuf_appendbuf(*value, text_of(v));
}

// Unlike the number and string getters, NULL does not mean the active store. No reference is added
// here: the pointer returned is the one the store holds.
refcounter_t *dynconf3_get_url_value(dynconf3_t *conf, conf_name_t key) {
  if (!conf) return nullptr;
  kyt::MutexLock guard(module.lock);
  const conf_value_t *v = first_value(&conf->values, key);
  return v ? v->url_value : nullptr;
}

void dynconf3_append_pbuf(dynconf3_t *conf, conf_name_t key, conf_type_t type, pbuf_t *dest) {
  if (!conf || !dest) return;
  kyt::MutexLock guard(module.lock);
  append_values(dest, &conf->values, key, type);
}

conf_section_t *dynconf3_find_section(dynconf3_t *conf, conf_section_no_t section_no,
                                      const char *name) {
  kyt::MutexLock guard(module.lock);
  return dynconf3_find_section_locked(conf, section_no, name);
}

// For callers that already hold module.lock, such as the callbacks of dynconf3_foreach_section.
conf_section_t *dynconf3_find_section_locked(dynconf3_t *conf, conf_section_no_t section_no,
                                             const char *name) {
  return name ? find_section(conf, section_no, name) : nullptr;
}

// `found` tells a configured value from a default that happens to be equal. The section getters
// take no lock, so the store must not be freed while they run.
long dynconf3_section_get_long_value_or_empty(conf_section_t *section, conf_name_t key, long def,
                                              int *found) {
  const conf_value_t *v = section_value(section, key);
  if (found) *found = v ? 1 : 0;
  return v ? v->long_value : def;
}

long dynconf3_section_get_long_value(conf_section_t *section, conf_name_t key, long def) {
  return dynconf3_section_get_long_value_or_empty(section, key, def, nullptr);
}

long dynconf3_section_get_long_value_without_inheritance(conf_section_t *section, conf_name_t key,
                                                         long def) {
  const conf_value_t *v = section ? first_value(&section->values, key) : nullptr;
  return v ? v->long_value : def;
}

// In contrast to dynconf3_get_string_value, a NULL *value stays NULL when the key is not found; a
// buffer passed in is emptied in either case.
void dynconf3_section_get_string_value_or_empty(conf_section_t *section, conf_name_t key,
                                                vbuf_t **value, int *found) {
  if (value && *value) vbuf_init(*value);
  const conf_value_t *v = section_value(section, key);
  if (found) *found = v ? 1 : 0;
  if (!v || !value) return;
  if (!*value) *value = vbuf_create(0, 0);
  vbuf_appendbuf(*value, text_of(v));
}

void dynconf3_section_get_string_value(conf_section_t *section, conf_name_t key, vbuf_t **value) {
  dynconf3_section_get_string_value_or_empty(section, key, value, nullptr);
}

// The caller owns the string returned. A value configured as empty counts as absent and gives way
// to `def`; NULL when that is empty too. `work` lets a caller reuse one buffer over several calls.
char *dynconf3_section_get_string_value_or(conf_section_t *section, conf_name_t key,
                                           const vbuf_t *def, vbuf_t **work) {
  vbuf_t *local = nullptr;
  vbuf_t **buf = work ? work : &local;
  dynconf3_section_get_string_value(section, key, buf);
  char *result = nullptr;
  if (vbuf_length(*buf) > 0) {
    result = vbuf_steal(*buf);
  } else if (vbuf_length(def) > 0) {
    result = xstrndup(def->ptr, static_cast<size_t>(def->len));
  }
  vbuf_destroy(local);
  return result;
}

refcounter_t *dynconf3_section_get_url_value(conf_section_t *section, conf_name_t key) {
  const conf_value_t *v = section_value(section, key);
  return v ? v->url_value : nullptr;
}

void dynconf3_section_append_pbuf(conf_section_t *section, conf_name_t key, conf_type_t type,
                                  pbuf_t *dest) {
  if (!section || !dest) return;
  std::vector<conf_section_t *> chain;
  // Returning false keeps the walk going to its end, so the values of the whole chain are
  // gathered, not just the nearest.
  walk_inheritance(section, [&](conf_section_t *s) {
    chain.push_back(s);
    return false;
  });
  // Farthest ancestor first: if A inherits B and B inherits C, the values are appended in the
  // order C, B, A.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    append_values(dest, &(*it)->values, key, type);
  }
}

// The callback runs with module.lock held, so it should be short and use only functions that do
// not take that lock.
void dynconf3_foreach_section(dynconf3_t *conf, conf_section_no_t section_no,
                              dynconf3_section_callback_t callback, void *arg) {
  kyt::MutexLock guard(module.lock);
  foreach_section_locked(conf, section_no, callback, arg);
}

// Goes by ascending key number, then in the order the values were added. Inherited values are not
// visited, and `info` is valid only during the call.
void dynconf3_section_foreach_value(conf_section_t *section, dynconf3_value_callback_t callback,
                                    void *arg) {
  if (!section || !callback) return;
  for (int key = 1; key < pbuf_size(&section->values); key++) {
    const pbuf_t *list = values_of(&section->values, static_cast<conf_name_t>(key));
    for (int i = 0; i < pbuf_size(list); i++) {
      conf_value_info_t info{static_cast<conf_name_t>(key), entry_of(static_cast<conf_name_t>(key)),
                             arg};
      callback(static_cast<conf_value_t *>(pbuf_getat(list, i)), &info);
    }
  }
}

void dynconf3_foreach_section_type(dynconf3_section_callback_t callback, void *arg) {
  // One hold of the lock over all types: the active store cannot be swapped out midway.
  kyt::MutexLock guard(module.lock);
  if (!module.current) return;
  for (int no = CONF_SECTION_GENERAL; no < CONF_SECTION_COUNT; no++) {
    // The callback's last argument is a pointer to this struct, not `arg` itself; the caller's
    // `arg` is inside it, next to the section type.
    dynconf3_foreach_section_type_t typed{static_cast<conf_section_no_t>(no), arg};
    foreach_section_locked(module.current, typed.section_no, callback, &typed);
  }
}

// The text belongs to the key table and goes away with dynconf3_destroy; NULL for a number that
// has no entry.
const char *dynconf3_get_keyname(conf_name_t key) {
  const conf_entry_t *e = entry_of(key);
  return e ? vbuf_notnull(&e->name) : nullptr;
}

time_t dynconf3_activated_at(void) { return module.activated_at.load(); }

}  // extern "C"
