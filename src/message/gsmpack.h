/* 7-bit septet packing of GSM 03.38 text: alphanumeric originators (UCP, SMPP SOURCEADDR_GSM)
 * and the GSM modem driver's TPDU codec. Keeps no state; any thread. */
#ifndef KYT_MESSAGE_GSMPACK_H
#define KYT_MESSAGE_GSMPACK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Packs `length` characters of `text`, the seven low bits of each, least significant bit first
 * after `align` fill bits (0 to 6), into octets written to `out` as upper-case hexadecimal, two
 * digits per octet, and a NUL: room for 2 * ceil((align + 7 * length) / 8) + 1 bytes. Returns the
 * number of semi-octets used, (bits + 3) / 4; 0 (and "" written) for a length <= 0. */
int gsm_encode(const char *text, char *out, int length, int align);

#ifdef __cplusplus
}
#endif

#endif
