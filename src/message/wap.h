/* WAP push as the connector core calls it: the push description of an automatic WAP push, the
 * WSP push header and the WBXML body of a service indication.
 *
 * TODO(stand-in): WAP push is not built yet; the builders write nothing (unless a test scripts
 * them, wap_set_build_script). */
#ifndef KYT_MESSAGE_WAP_H
#define KYT_MESSAGE_WAP_H

#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One SI or SL push to be written. */
typedef struct wapdata_s {
  int id;        /* WSP transaction id */
  int pushtype;  /* 5 SI, 6 SL */
  int action;    /* attribute-start token of the action; -1 none */
  int charset;   /* IANA MIBenum: 4 ISO-8859-1, 106 UTF-8 */
  char *si_desc; /* owned text of the indication, or NULL */
  vbuf_t href;   /* the push's address */
} wapdata_t;

/* A description with push type 0, action -1 and charset 4 (106 for the UTF-8 charcode 32). */
wapdata_t *wapdata_create2(int charcode);
/* Frees the texts and the record; NULL is ignored. */
void wapdata_free(wapdata_t *w);
/* Appends the WSP push header: transaction id, content type code (or name), parameters, headers. */
void wsp_buildheader_push(vbuf_t *out, int id, int content_type, const char *content_name,
                          int nparams, const char *params, int nheaders, const char *headers);
/* Appends the WBXML body of the described service indication. */
void wap_builddata_push(vbuf_t *out, int wbxml_version, int public_id, const wapdata_t *w);

/* TODO(stand-in): for tests until the push writer exists: wap_builddata_push calls `script`
 * (NULL: nothing written). Set it before the threads under test run. */
typedef void (*wap_build_script_t)(vbuf_t *out, int wbxml_version, int public_id,
                                   const wapdata_t *w);
void wap_set_build_script(wap_build_script_t script);

/* TODO(stand-in): the WSP and WBXML tables, built once at server start (after the XML parser is
 * initialised) and released at shutdown. Nothing to build yet. */
void wsp_init(void);
void wsp_shutdown(void);

#ifdef __cplusplus
}
#endif

#endif
