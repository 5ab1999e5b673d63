/* WAP push as the connector core calls it: the push description of an automatic WAP push, the
 * WSP push header and the WBXML body of a service indication.
 *
 * TODO(stand-in): WAP push is not built yet; a description is an empty record and the builders
 * write nothing. */
#ifndef KYT_WEB_WAP_H
#define KYT_WEB_WAP_H

#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct wapdata_s wapdata_t;

wapdata_t *wapdata_create2(int charset);
void wapdata_free(wapdata_t *w);
/* Writes the WSP push header into `out`. */
void wsp_buildheader_push(vbuf_t *out, int trn, const char *content_type, const char *content_name,
                          int nparams, const char *const *params, int nheaders,
                          const char *const *headers);
/* Writes the WBXML body of a service indication into `out`. */
void wap_builddata_push(vbuf_t *out, int wbxml_version, int public_id, const wapdata_t *w);

#ifdef __cplusplus
}
#endif

#endif
