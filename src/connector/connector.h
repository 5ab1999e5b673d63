/* Connectors: configured endpoints of the gateway, each speaking one protocol. */
#ifndef KYT_CONNECTOR_CONNECTOR_H
#define KYT_CONNECTOR_CONNECTOR_H

#ifdef __cplusplus
extern "C" {
#endif

/* The protocol a connector speaks; the numbers are stored and exchanged, never renumber them. */
typedef enum protocol_e {
  PROTOCOL_NONE = 0,
  PROTOCOL_DORV = 1,
  PROTOCOL_HTTP = 2,
  PROTOCOL_SMTP = 3,
  PROTOCOL_UCP = 4,
  PROTOCOL_CIMD = 5,
  PROTOCOL_CIMD2 = 6,
  PROTOCOL_TAP = 7,
  PROTOCOL_SMPP = 8,
  PROTOCOL_OIS = 9,
  PROTOCOL_GSM = 10,
  PROTOCOL_FESK = 11,
  PROTOCOL_FAX = 13,
  PROTOCOL_MM1 = 14,
  PROTOCOL_EAIF = 15,
  PROTOCOL_MM7 = 16,
  PROTOCOL_PAP = 17,
  PROTOCOL_CMGPAP = 18,
  PROTOCOL_DLL = 19,
  PROTOCOL_ROUTE = 20
} protocol_t;

#ifdef __cplusplus
}
#endif

#endif
