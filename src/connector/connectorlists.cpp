// The list-valued and structured CONNECTOR keywords: addresses, prefix replacements, substitution
// lists, accepted destinations, local domains and IPs, proxy partners, SAT pools, plug-in chains.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "connector/connectorlists.h"

#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <kyt/memory.h>
#include "connector/connectorpriv.h"
#include "connector/connectorsection.h"
#include "connector/connectortype.h"
#include "connector/driver.h"
#include "connector/sublist.h"
#include "foundation/dirs.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "plugin/dll.h"
#include "plugin/plugin.h"
#include "plugin/plugintype.h"
#include "policy/accesstype.h"
#include "policy/satpriv.h"

namespace {

using kyt::connector::editable;
using kyt::connector::name_of;
using kyt::connector::section_text;

// The old string is freed before the copy is made, so `text` must never view the field being
// replaced. The copy is what the field then owns.
void set_text(char *&field, std::string_view text) {
  ovk_free(field);
  field = xstrndup(text.data(), static_cast<int>(text.size()));
}

// Used when an address goes into a log line, since a URL may carry a user name and password.
std::string redacted(const std::string &address) {
  kyt::Vbuf out;
  url_append_redacted(out.get(), address.c_str());
  return out.str();
}

// The URL's path, host and credentials as the connector's.
void take_url(connector_t *c, connectorconf_t *cf, const url_t *u, int *wants_tls) {
  // TLS is only ever switched on here. connector_setaddress may call this for ADDRESS and then for
  // SUBADDRESS, and a plain second URL must not cancel what the first one asked for.
  if (u->ssl && wants_tls) *wants_tls = 1;
  set_text(cf->url, kyt::view(&u->path));
  set_text(cf->urlhost, kyt::view(&u->host));
  // A URL without credentials adds no option, so a SUBADDRESS that has none does not blank those
  // taken from ADDRESS.
  if (u->username.len > 0) connector_option_add(c, DORV_KEY_USERNAME, vbuf_notnull(&u->username));
  if (u->password.len > 0) connector_option_add(c, DORV_KEY_PASSWORD, vbuf_notnull(&u->password));
}

int set_mx(connector_t *c, connectorconf_t *cf) {
  if (c->type == CONNECTOR_TYPE_INCOMING) {
    C_LOG(c, XLOG_WARNING,
          "%s: %s only used for outgoing connectors, connectorname %s, ignoring...\n",
          "connector_outok", "ADDRESS=MX", name_of(c));
    return -1;
  }
  if (!(connector_caps(c) & CONNECTOR_DRIVER_MX)) {
    // In the rows' registration order.
    const std::string names = kyt::connector::driver_names(
        [](const connector_driver_t *d) { return (d->caps & CONNECTOR_DRIVER_MX) != 0; }, ", ",
        " and ", false);
    C_LOG(c, XLOG_ERROR, "%s: %s %s can only be used with %s\n", "connector_validprotocol",
          name_of(c), "ADDRESS=MX", names.c_str());
    return -1;
  }
  c->flags |= CONNECTOR_FLAG_MX;
  // Both forms of the address are set from the same text, so code reading either `address` or
  // `full_url` sees a complete host and port although the section named neither.
  set_text(cf->address, "localhost:25");
  url_free(cf->full_url);
  cf->full_url = url_create("localhost:25");
  return 0;
}

// One plug-in entry "name[:argument]".
bool load_plugin(connector_t *c, std::string_view entry, pbuf_t *out, int *flags) {
  // Only the first colon separates, so "name:a:b" gives the plug-in "name" and the argument "a:b".
  // Without a colon, substr(0, npos) takes the whole entry as the name.
  const size_t colon = entry.find(':');
  const std::string name(entry.substr(0, colon));
  http_pluginconfig_t *config = plugin_find(name.c_str());
  if (!config) {
    C_LOG(c, XLOG_ERROR, "%s: Connector %s, can't load plugin %s\n", "connector_loadplugin",
          name_of(c), name.c_str());
    return false;
  }
  pluginusage_t *usage = pluginusage_create(config, nullptr);
  if (colon != std::string_view::npos) {
    const std::string_view arg = entry.substr(colon + 1);
    usage->arg = xstrndup(arg.data(), static_cast<int>(arg.size()));
    C_LOG(c, XLOG_DEBUG, "%s: Connector `%s' uses plugin `%s' with arg `%s'\n",
          "connector_loadplugin", name_of(c), name.c_str(), usage->arg);
  } else {
    C_LOG(c, XLOG_DEBUG, "%s: Connector `%s' uses plugin `%s'\n", "connector_loadplugin",
          name_of(c), name.c_str());
  }
  // Only a shared library's before_route runs on route workers; HTTP and WUXA plug-ins get
  // before_route only on connectors that have workers for such a library.
  if (pluginconfig_runs_before_route(config)) *flags |= 1;
  // From here the array owns the usage and its argument; connector_loadplugins created it with
  // pluginusage_xfree, so dropping the array drops them too.
  pbuf_append(out, usage);
  return true;
}

// The cast matters: a byte above 127 may be a negative char, and passing that to isspace is
// undefined.
bool is_space(char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; }

}  // namespace

namespace kyt::connector {

// The caller frees the array with pbuf_free, which also destroys the values; anything kept from
// them must be copied first.
pbuf_t *section_values(conf_section_t *section, conf_name_t key) {
  pbuf_t *values = pbuf_create(2, 0, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
  dynconf3_section_append_pbuf(section, key, CONF_TYPE_STRING, values);
  return values;
}

}  // namespace kyt::connector

extern "C" {

// A null or empty path gives 1 as well, so the result says nothing about whether the file exists.
int connector_file_is_private(const char *what, const char *path) {
  // A missing file is not refused here: whoever opens it reports that it is missing.
  if (!path || !*path || access(path, F_OK) != 0) return 1;
  if (!dll_file_writable_by_others(path)) return 1;
  xlog(XLOG_ERROR, "%s: %s `%s' is writable by others than its owner, refused\n", __func__,
       what ? what : "file", path);
  return 0;
}

// The cases are tried in a fixed order: no address, mail exchanger, program, then URL. Fields are
// written as the steps succeed, so after -1 the configuration being built may be partly filled and
// must not be used.
int connector_setaddress(conf_section_t *section, creation_t *cr, int *wants_tls) {
  connector_t *c = cr ? cr->connector : nullptr;
  if (!c) return -1;
  connectorconf_t *cf = editable(c);
  std::string address;
  const uint32_t caps = connector_caps(c);
  // A key that is absent and one that is empty count alike. A driver that needs no address returns
  // here, before SUBADDRESS is read.
  if (!section_text(section, CONF_CONNECTOR_ADDRESS, &address) || address.empty()) {
    if (caps & CONNECTOR_DRIVER_NO_ADDRESS) return 0;
    C_LOG(c, XLOG_ERROR, "%s: ADDRESS is missing, connectorname %s, exiting\n", __func__,
          name_of(c));
    return -1;
  }
  std::string subaddress;
  const bool has_sub = section_text(section, CONF_CONNECTOR_SUBADDRESS, &subaddress);
  if (has_sub && (caps & CONNECTOR_DRIVER_MAIL)) set_text(cf->subaddress, subaddress);

  // This must come before the URL is parsed, as neither word is a host with a port. It also
  // precedes the program case, so a program called "MX" needs a path, such as "./MX".
  if (address == "MX" || address == "#MX") return set_mx(c, cf);

  if (caps & CONNECTOR_DRIVER_PROGRAM) {
    std::string program = address;
    // The empty address was dealt with above, so the first character exists. A relative path is
    // taken from the installation directory, not from the working directory of the process.
    if (program[0] != '/') program = kyt::installation_path(program.c_str());
    const std::string what = std::string(connector_driver_name(c->driver)) + " program";
    if (!connector_file_is_private(what.c_str(), program.c_str())) return -1;
    // The resolved path is stored, the same one that was just checked, so a later run does not
    // resolve it again. No URL is built for a program.
    set_text(cf->address, program);
    return 0;
  }

  url_t *u = url_create(address.c_str());
  if (!u) {
    C_LOG(c, XLOG_ERROR, "%s: %s invalid address format `%s'\n", __func__, name_of(c),
          redacted(address).c_str());
    return -1;
  }
  url_free(cf->full_url);
  // The configuration takes over the URL. `u` stays usable as a plain reference below and must not
  // be freed on the later error returns.
  cf->full_url = u;
  set_text(cf->address, address);
  if (caps & CONNECTOR_DRIVER_URL_LOGIN) {
    if (has_sub && (caps & CONNECTOR_DRIVER_WEB)) {
      C_LOG(c, XLOG_WARNING, "%s: connector %s, SUBADDRESS is obsolete\n", __func__, name_of(c));
    }
    take_url(c, cf, u, wants_tls);
    // For an outgoing web connector the path and host of SUBADDRESS replace those just taken from
    // ADDRESS, while `address` and `full_url` keep the values of ADDRESS.
    if (has_sub && (caps & CONNECTOR_DRIVER_WEB) && c->type == CONNECTOR_TYPE_OUTGOING) {
      url_t *sub = url_create(subaddress.c_str());
      if (!sub) {
        C_LOG(c, XLOG_ERROR, "%s: connector %s, Neither SUBADDRESS nor ADDRESS is a proper URL\n",
              __func__, name_of(c));
        return -1;
      }
      take_url(c, cf, sub, wants_tls);
      C_LOG(c, XLOG_DEBUG2, "%s: %s using path `%s'\n", __func__, name_of(c), cf->url);
      // take_url copies the path and host out, so the second URL can go at once; unlike `u`,
      // nothing else holds it.
      url_free(sub);
      // This return skips the port check and the driver's own address step below; they apply only
      // when SUBADDRESS was not used.
      return 0;
    }
  }
  if (caps & CONNECTOR_DRIVER_ANY_PORT) return 0;
  if (u->port.len == 0) {
    C_LOG(c, XLOG_ERROR, "%s: connector %s has an ADDRESS without a port number\n", __func__,
          name_of(c));
    return -1;
  }
  // The driver's hook runs last, when the URL is stored and a port is known to be present. A
  // driver without a hook accepts the address as it stands.
  return c->driver && c->driver->address ? c->driver->address(c, cf, u, wants_tls) : 0;
}

// A character-by-character state machine. `r` is set exactly while the state is kOld or kNew. For
// "00/+, 0/+46" the first pair ends at the comma and the second at the end of the text, giving
// "00" -> "+" and "0" -> "+46".
void connector_parsereplaceentry(const char *value, list_t **list) {
  if (!value || !list) return;
  enum { kBetween, kOld, kNew } state = kBetween;
  replace_t *r = nullptr;
  bool escaped = false;
  auto finish = [&] {
    xlog(XLOG_DEBUG, "%s: Add `%s' -> `%s'\n", __func__, vbuf_notnull(&r->oldstr),
         vbuf_notnull(&r->newstr));
    // The list is created only when a pair is complete, so a null list after parsing means that
    // none was found.
    if (!*list)
      *list = list_create(LISTTYPE_LL, nullptr,
                          [](void *p) { replace_destroy(static_cast<replace_t *>(p)); });
    list_insertx(*list, r);
    // The list owns the entry now. Clearing the pointer keeps the code after the loop from adding
    // or destroying it a second time.
    r = nullptr;
    state = kBetween;
  };
  for (const char *p = value; *p; p++) {
    const char ch = *p;
    // Tested before the state, so an escaped comma, slash, space or backslash is plain text. A
    // backslash is noticed only in kOld or kNew, so `r` exists here.
    if (escaped) {
      vbuf_appendbyte(state == kOld ? &r->oldstr : &r->newstr, ch);
      escaped = false;
      continue;
    }
    switch (state) {
      case kBetween:
        if (is_space(ch) || ch == ',') break;
        r = replace_create();
        state = kOld;
        [[fallthrough]];
      case kOld:
        // White space is dropped inside a prefix too, not just around it: "4 6/0" replaces "46".
        if (is_space(ch)) break;
        if (ch == '\\') {
          escaped = true;
        } else if (ch == '/') {
          state = kNew;
        } else if (ch == ',') {
          // A comma before any slash means there is no replacement part. In "12,3/4" the "12" is
          // dropped and only "3" -> "4" remains.
          xlog(XLOG_DEBUG, "%s: Ignore `%s'\n", __func__, vbuf_notnull(&r->oldstr));
          replace_destroy(r);
          r = nullptr;
          state = kBetween;
        } else {
          vbuf_appendbyte(&r->oldstr, ch);
        }
        break;
      case kNew:
        if (is_space(ch)) break;
        if (ch == '\\') {
          escaped = true;
        } else if (ch == ',' || ch == '/') {
          // A slash ends the new part just as a comma does, so "a/b/c/d" yields "a" -> "b" and "c"
          // -> "d".
          finish();
        } else {
          vbuf_appendbyte(&r->newstr, ch);
        }
        break;
    }
  }
  // The last pair has no separator after it and is finished here. An empty new part is accepted,
  // so "00/" maps "00" to nothing, but a text ending in a lone backslash loses its last pair.
  if (r && state == kNew && !escaped) {
    finish();
  } else if (r) {
    xlog(XLOG_DEBUG, "%s: Ignore `%s'\n", __func__, vbuf_notnull(&r->oldstr));
    replace_destroy(r);
  }
}

list_t *connector_parsereplacelist(const pbuf_t *values) {
  list_t *list = nullptr;
  const int n = pbuf_size(values);
  for (int i = 0; i < n; i++) {
    auto v = static_cast<const vbuf_t *>(values->ptr[i]);
    if (v) connector_parsereplaceentry(vbuf_notnull(v), &list);
  }
  return list;
}

struct sublist_s *connector_parseregexplist(const pbuf_t *values) {
  sublist_t *list = nullptr;
  const int n = pbuf_size(values);
  for (int i = 0; i < n; i++) {
    auto v = static_cast<const vbuf_t *>(values->ptr[i]);
    if (v) sublist_append(&list, vbuf_notnull(v), static_cast<int>(v->len));
  }
  return list;
}

// The brackets keep an alternative inside one value from reaching into the next. The values "46.*"
// and "47|48" become "(46.*)|(47|48)".
void *connector_compile_regexplist(connector_t *c, const pbuf_t *values) {
  std::string joined;
  const int n = pbuf_size(values);
  for (int i = 0; i < n; i++) {
    auto v = static_cast<const vbuf_t *>(values->ptr[i]);
    if (!v) continue;
    C_LOG(c, XLOG_DEBUG, "%s: %s valid destaddr `%s'\n", __func__, name_of(c), vbuf_notnull(v));
    if (!joined.empty()) joined += '|';
    joined += '(';
    joined += kyt::view(v);
    joined += ')';
  }
  if (joined.empty()) return nullptr;
  int error = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_ANCHORED ties a match to the start of the subject but not to its end, so the value "46"
  // also fits "46701" unless the pattern itself ends in "$".
  pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(joined.data()), joined.size(),
                                 PCRE2_ANCHORED, &error, &offset, nullptr);
  if (!re) {
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(error, text, sizeof text);
    C_LOG(c, XLOG_DEBUG, "%s: %s compiled regexp `%s' failed: error `%s' at pos %ld\n", __func__,
          name_of(c), joined.c_str(), reinterpret_cast<const char *>(text),
          static_cast<long>(offset));
  }
  // Null after a failed compile looks the same as null for no values; a caller that must refuse a
  // bad pattern has to know whether there were any values.
  return re;
}

pbuf_t *connector_parsedomains(const char *text) {
  pbuf_t *out = nullptr;
  const char *p = text ? text : "";
  while (*p) {
    while (*p && (is_space(*p) || *p == ',')) p++;
    const char *start = p;
    while (*p && !is_space(*p) && *p != ',') p++;
    // Reached when only separators were left, as in "a.example, "; without it an empty domain
    // would be added.
    if (p == start) break;
    const int len = static_cast<int>(p - start);
    xlog(XLOG_DEBUG, "%s: Add local domain %.*s\n", __func__, len, start);
    if (!out) out = pbuf_create(4, 0, nullptr);
    pbuf_append(out, xstrndup(start, len));
  }
  return out;
}

pbuf_t *connector_parseips(const char *text) {
  const std::string all = text ? text : "";
  xlog(XLOG_DEBUG2, "%s: parsing local ips `%s'\n", __func__, all.c_str());
  pbuf_t *list = nullptr;
  size_t i = 0;
  while (i < all.size()) {
    if (is_space(all[i]) || all[i] == ',') {
      i++;
      continue;
    }
    const size_t start = i;
    while (i < all.size() &&
           (std::isxdigit(static_cast<unsigned char>(all[i])) || all[i] == '.' || all[i] == ':')) {
      i++;
    }
    std::string host = all.substr(start, i - start);
    // -1 stands for an address written without a width; ipaccess_add receives it as it is.
    int width = -1;
    if (i < all.size() && all[i] == '/' && !host.empty()) {
      const size_t digits = ++i;
      while (i < all.size() && std::isdigit(static_cast<unsigned char>(all[i]))) i++;
      // At most four digits are converted, so std::stoi cannot overflow and throw. "/99999999999"
      // becomes 9999, and judging that width is left to ipaccess_add.
      if (i > digits) width = std::stoi(all.substr(digits, std::min<size_t>(i - digits, 4)));
      if (i == digits) host.clear();
    }
    if (host.empty() || (i < all.size() && !is_space(all[i]) && all[i] != ',')) {
      xlog(XLOG_ERROR, "%s: Parse error at pos %d in `%s'\n", __func__, static_cast<int>(i),
           all.c_str());
      pbuf_free(list);
      return nullptr;
    }
    if (!list) list = ipaccess_list_create();
    // The size is compared as well as the result, so an address that is accepted but adds no entry
    // is still treated as an error.
    const int before = pbuf_size(list);
    if (ipaccess_add(list, host.c_str(), width) != 0 || pbuf_size(list) == before) {
      xlog(XLOG_ERROR, "%s: Can't parse address %s\n", __func__, host.c_str());
      pbuf_free(list);
      return nullptr;
    }
  }
  return list;
}

// The first slash splits the names from the option. "a, b/LB" gives the names "a" and "b" with the
// option "LB", while "/LB" alone has no names and gives null.
proxyconfig_t *proxy_parse(const char *text) {
  std::string s = text ? text : "";
  std::string option;
  const size_t slash = s.find('/');
  if (slash != std::string::npos) {
    option = s.substr(slash + 1);
    s.resize(slash);
  }
  std::vector<std::string> names;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (is_space(s[i]) || s[i] == ',')) i++;
    const size_t start = i;
    while (i < s.size() && !is_space(s[i]) && s[i] != ',') i++;
    if (i > start) names.push_back(s.substr(start, i - start));
  }
  if (names.empty()) {
    xlog(XLOG_DEBUG2, "%s: empty string, returning NULL\n", __func__);
    return nullptr;
  }
  auto pc = static_cast<proxyconfig_t *>(ovk_calloc(1, sizeof(proxyconfig_t)));
  pc->lock = mutex_create();
  pc->entries = pbuf_create(static_cast<int>(names.size()), 0,
                            [](void *p) { proxyentry_free(static_cast<proxyentry_t *>(p)); });
  for (size_t k = 0; k < names.size(); k++) {
    xlog(XLOG_DEBUG2,
         k + 1 < names.size() ? "%s: add entry for %s\n" : "%s: add final entry for %s\n", __func__,
         names[k].c_str());
    auto e = static_cast<proxyentry_t *>(ovk_calloc(1, sizeof(proxyentry_t)));
    e->name = xstrdup(names[k].c_str());
    pbuf_append(pc->entries, e);
  }
  // The option must match exactly, case included; any other text after the slash sets no flag.
  if (option == "LB") pc->flags |= PROXYCONFIG_LB;
  if (option == "MULTI") pc->flags |= PROXYCONFIG_MULTI;
  // MULTI does not rule out failover: "a,b/MULTI" sets both flags, "a,b/LB" only load balancing,
  // and a single partner gets no failover.
  if (names.size() > 1 && !(pc->flags & PROXYCONFIG_LB)) pc->flags |= PROXYCONFIG_FAILOVER;
  return pc;
}

pbuf_t *connector_findsatpools(connector_t *c, const pbuf_t *names) {
  const int n = pbuf_size(names);
  if (n == 0) return nullptr;
  // The pools belong to the policy code, so freeing this array must leave them alone.
  pbuf_t *out = pbuf_create(n, 0, PBUF_NOFREE);
  for (int i = 0; i < n; i++) {
    auto v = static_cast<const vbuf_t *>(names->ptr[i]);
    const char *name = v ? vbuf_notnull(v) : "";
    satpool_t *pool = satpool_find(name);
    if (!pool) C_LOG(c, XLOG_INFO, "%s: %s can't find SAT pool %s\n", __func__, name_of(c), name);
    // A null pool is appended too, which keeps slot i in step with name i; users of the array must
    // expect empty slots.
    pbuf_append(out, pool);
  }
  return out;
}

pbuf_t *connector_loadplugins(connector_t *c, const pbuf_t *values, int *flags) {
  pbuf_t *out = pbuf_create(2, 0, pluginusage_xfree);
  bool failed = false;
  int found = 0;
  const int n = pbuf_size(values);
  for (int i = 0; i < n; i++) {
    auto v = static_cast<const vbuf_t *>(values->ptr[i]);
    if (!v) continue;
    const std::string_view value = kyt::view(v);
    size_t start = 0;
    // The bound is inclusive because `start` ends one past the size. For "a,b:x" (size 5) it runs
    // 0, 2, 6. A trailing comma gives one last empty entry, which is skipped.
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      if (comma == std::string_view::npos) comma = value.size();
      const std::string_view entry = value.substr(start, comma - start);
      // The loop goes on after a failure so that every unknown plug-in is logged in one pass.
      if (!entry.empty() && !load_plugin(c, entry, out, &found)) failed = true;
      start = comma + 1;
    }
  }
  // One failed entry drops the whole chain. The flags were gathered in `found`, so a refused or
  // empty chain leaves the caller's *flags untouched.
  if (failed || pbuf_size(out) == 0) {
    pbuf_free_ptr(&out);
  } else if (flags) {
    *flags |= found;
  }
  return out;
}

}  // extern "C"

extern "C" {

int connector_setproxies(conf_section_t *section, creation_t *cr) {
  connector_t *c = cr ? cr->connector : nullptr;
  if (!c) return -1;
  connectorconf_t *cf = editable(c);
  std::string text;
  // The order of the two rows decides which key wins when both are present.
  for (const auto &[key, name, raw] : {std::tuple{CONF_CONNECTOR_PROXY, "PROXY", false},
                                       std::tuple{CONF_CONNECTOR_PROXYRAW, "PROXYRAW", true}}) {
    // The protocol check runs only for a key that is present, so an absent one causes no message.
    if (!section_text(section, key, &text) ||
        !connector_valid_option(cr, key, name, CONNECTOR_OPTION_IN, CONNECTOR_NEED_LISTED)) {
      continue;
    }
    // The former partners are released first, including those PROXY set in the previous round when
    // PROXYRAW follows.
    proxy_clear(cf->proxies);
    cf->proxies = proxy_parse(text.c_str());
    // The parser returns null for a text without names, so there may be nothing to mark.
    if (cf->proxies && raw) cf->proxies->flags |= PROXYCONFIG_RAW;
    c->flags |= CONNECTOR_FLAG_CMR;
  }
  return 0;
}

int connector_setlocal(conf_section_t *section, creation_t *cr) {
  connector_t *c = cr ? cr->connector : nullptr;
  if (!c) return -1;
  std::string domains, ips;
  // A key the connector does not support counts as not given, so the pairing test below sees only
  // keys that apply.
  const bool has_domains = section_text(section, CONF_CONNECTOR_LOCALDOMAINS, &domains) &&
                           connector_valid_option(cr, CONF_CONNECTOR_LOCALDOMAINS, "LOCALDOMAINS",
                                                  CONNECTOR_OPTION_IN, CONNECTOR_NEED_LISTED);
  const bool has_ips = section_text(section, CONF_CONNECTOR_LOCALIPS, &ips) &&
                       connector_valid_option(cr, CONF_CONNECTOR_LOCALIPS, "LOCALIPS",
                                              CONNECTOR_OPTION_IN, CONNECTOR_NEED_LISTED);
  if (!has_domains && !has_ips) return 0;
  if (has_domains != has_ips) {
    C_LOG(c, XLOG_ERROR, "%s: Connector %s must use both LOCALDOMAINS and LOCALIPS, or neither\n",
          __func__, name_of(c));
    return -1;
  }
  connectorconf_t *cf = editable(c);
  pbuf_free_ptr(&cf->localdomains);
  pbuf_free_ptr(&cf->localips);
  cf->localdomains = connector_parsedomains(domains.c_str());
  cf->localips = connector_parseips(ips.c_str());
  // A key that is present but yields no entry, such as one holding only commas, leaves null and
  // refuses the section.
  return cf->localdomains && cf->localips ? 0 : -1;
}

int connector_setsatpools(conf_section_t *section, creation_t *cr) {
  connector_t *c = cr ? cr->connector : nullptr;
  if (!c) return -1;
  connectorconf_t *cf = editable(c);
  std::string name;
  // An absent key leaves its slot as it was, unlike the lookup keys below. A name that is not
  // found leaves the slot null and ends the whole call.
  for (const auto &[key, slot] :
       {std::pair{CONF_CONNECTOR_SATPOOL_CREATE, &cf->satpool_create},
        std::pair{CONF_CONNECTOR_SATPOOL_CREATE_IN, &cf->satpool_create_in}}) {
    if (!section_text(section, key, &name)) continue;
    *slot = satpool_find(name.c_str());
    if (!*slot) {
      C_LOG(c, XLOG_ERROR, "%s: Connector %s, can't find satpool %s\n", __func__, name_of(c),
            name.c_str());
      return -1;
    }
  }
  // These slots are always rebuilt: without the key there are no names, and connector_findsatpools
  // returns null, which clears the former lookup list.
  for (const auto &[key, slot] :
       {std::pair{CONF_CONNECTOR_SATPOOL_LOOKUP, &cf->satpool_lookup},
        std::pair{CONF_CONNECTOR_SATPOOL_LOOKUP_IN, &cf->satpool_lookup_in}}) {
    pbuf_t *names = kyt::connector::section_values(section, key);
    pbuf_free_ptr(slot);
    *slot = connector_findsatpools(c, names);
    // Only pool pointers went into the slot, so the names can be freed here.
    pbuf_free(names);
  }
  return 0;
}

void connector_parse_urlhandler(creation_t *cr, const char *value, pbuf_t **array) {
  if (!cr || !value || !array) return;
  const std::string text = value;
  // No field can be longer than the whole text, so buffers of its size plus a terminator hold
  // whatever the unbounded conversions below write.
  std::string prefix(text.size() + 1, '\0'), dllname(text.size() + 1, '\0'),
      func(text.size() + 1, '\0');
  // Each conversion needs at least one character: "/x:lib.so:fn" gives 3, but "/x::fn" stops at
  // the empty part with 1. Anything after a third colon is ignored.
  const int n =
      std::sscanf(text.c_str(), "%[^:]:%[^:]:%[^:]", prefix.data(), dllname.data(), func.data());
  // The buffers still have their full size with trailing null bytes; cutting them at the
  // terminator makes size() and the suffix test on the path work.
  prefix.resize(std::strlen(prefix.c_str()));
  dllname.resize(std::strlen(dllname.c_str()));
  func.resize(std::strlen(func.c_str()));
  C_LOG(cr->connector, XLOG_DEBUG, "%s: Got n=%d, prefix `%s', dllname `%s', func `%s'\n", __func__,
        n, prefix.c_str(), dllname.c_str(), func.c_str());
  if (n < 3) return;
  const std::string path = dllname[0] == '/' ? dllname : kyt::installation_path(dllname.c_str());
  http_pluginconfig_t *p = http_pluginconfig_create(path.c_str(), func.c_str(), prefix.c_str());
  // Tested before http_pluginconfig_open, because opening a shared library can already run its
  // code.
  if (!connector_file_is_private("URL-handler library", path.c_str())) {
    p->flags |= HTTP_PLUGINCONFIG_UNUSABLE;
  } else if (path.size() > 3 && path.compare(path.size() - 3, 3, ".pl") == 0) {
    // A script is not opened here; the configuration gets its own copy of the server text, so it
    // does not depend on `cr` living on.
    p->lang = HTTP_PLUGIN_LANG_WUXA;
    if (cr->perl_server.len == 0) {
      C_LOG(cr->connector, XLOG_ERROR,
            "%s: file %s is in perl which requires PERL_SERVER to be set\n", __func__,
            path.c_str());
      p->flags |= HTTP_PLUGINCONFIG_UNUSABLE;
    } else {
      p->wuxa_server = xstrdup(vbuf_notnull(&cr->perl_server));
    }
  } else {
    p->lang = HTTP_PLUGIN_LANG_C;
    if (!http_pluginconfig_open(p)) p->flags |= HTTP_PLUGINCONFIG_UNUSABLE;
  }
  if (!*array) {
    *array = pbuf_create(
        2, 0, [](void *q) { http_pluginconfig_free(static_cast<http_pluginconfig_t *>(q)); });
  }
  // Unusable handlers are appended as well, so the flag must be checked before a handler from this
  // array is used.
  pbuf_append(*array, p);
}

pbuf_t *connector_parse_urlhandlers(creation_t *cr, const pbuf_t *values) {
  connector_t *c = cr ? cr->connector : nullptr;
  if (!c || pbuf_size(values) == 0) return nullptr;
  // Only incoming connectors are tied to certain drivers; an outgoing one may have handlers
  // whatever its protocol.
  if (c->type == CONNECTOR_TYPE_INCOMING && !(connector_caps(c) & CONNECTOR_DRIVER_URL_HANDLERS)) {
    const std::string names = kyt::connector::driver_names(
        [](const connector_driver_t *d) { return (d->caps & CONNECTOR_DRIVER_URL_HANDLERS) != 0; },
        ", ", " and ", true);
    C_LOG(c, XLOG_ERROR,
          "%s: Invalid option URLHANDLER on connector %s, supported for incoming %s only\n",
          __func__, name_of(c), names.c_str());
    if (cr->test) cr->rc = -1;
    return nullptr;
  }
  pbuf_t *out = nullptr;
  for (int i = 0; i < values->used; i++) {
    auto v = static_cast<const vbuf_t *>(values->ptr[i]);
    if (v) connector_parse_urlhandler(cr, vbuf_notnull(v), &out);
  }
  return out;
}

}  // extern "C"
