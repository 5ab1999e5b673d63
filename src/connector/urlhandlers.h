/* Installing the URL handlers of a connector at a configuration pass. The handlers built from the
 * section (http_pluginconfig_t, plugin/plugintype.h) replace the connector's list while the
 * entries that did not change are kept where they are, with their statistics and call queues:
 * kept entries stay in place, new ones are appended, and an entry the configuration no longer
 * lists stays in the list, unusable, so that a request running in it is never left without it.
 * A kept entry gives up its library use (the next call opens the library again, while a call
 * that runs keeps its own use). A handler whose library others than its owner may write is made
 * unusable (ERROR).
 *
 * The list belongs to the connector (`urlhandlers`), frees its entries, and changes only here;
 * readers take a handler with http_pluginconfig_hold under the connector's flaglock. */
#ifndef KYT_CONNECTOR_URLHANDLERS_H
#define KYT_CONNECTOR_URLHANDLERS_H

#include <kyt/pbuf.h>
#include "plugin/plugintype.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;

/* Installs `handlers` (http_pluginconfig_t; may be NULL or empty) into *list for connector `c`
 * (NULL: logs without a name; a connector with INSTANCES 0 or less keeps its list and drops the
 * new handlers). The array `handlers` and every handler in it are taken over: each ends up in the
 * list or freed. 0, or -1 when an entry of the old list has a call queue without instances (the
 * pass refuses the section; the list is left as it was). REQUIRES: the connector's flaglock held
 * (a configuration pass). */
int connector_set_pluginconfigs(struct connector_s *c, pbuf_t **list, pbuf_t *handlers);
/* Appends the usable handlers of `additions` to `list` (their timestamps checked) and frees the
 * unusable ones, whose slots in `additions` become empty. */
void connector_append_nonfailed_configs(struct connector_s *c, pbuf_t *list, pbuf_t *additions);
/* The same library file and function (both none, or the same texts): 1, else 0. */
int http_pluginconfig_equal(const http_pluginconfig_t *a, const http_pluginconfig_t *b);
/* 1 when the entry carries the remove mark. */
int http_pluginconfig_should_remove(http_pluginconfig_t *entry);

#ifdef __cplusplus
}
#endif

#endif
