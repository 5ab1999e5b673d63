/* The GSM modem driver's TPDU codec: 7-bit septet packing of GSM 03.38 text. The packing is used
 * already by alphanumeric originators (UCP, SMPP SOURCEADDR_GSM); the rest of the codec and the
 * driver come with the GSM modem driver. */
#ifndef KYT_SMSC_GSM_H
#define KYT_SMSC_GSM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Packs `length` characters of `text`, the seven low bits of each, least significant bit first
 * after `align` fill bits (0 to 6), into octets written to `out` as upper-case hexadecimal, two
 * digits per octet, and a NUL: room for 2 * ceil((align + 7 * length) / 8) + 1 bytes. Returns the
 * number of semi-octets used, (bits + 3) / 4; 0 (and "" written) for a length <= 0. */
int gsm_encode(const char *text, char *out, int length, int align);

struct connector_s;
struct connectorthread_s;

/* TODO(stand-in): the GSM modem driver's set-up fills no driver slot yet and its session loop
 * returns at once. */
void gsm_func_setup(struct connector_s *c);
void gsm_serve(struct connectorthread_s *ct);

#ifdef __cplusplus
}
#endif

#endif
