/* protodriver_t: the entry table of a connector's driver library (PROTOCOL=DLL), filled when the
 * library is bound at a configuration pass. Every entry may be NULL (not implemented). */
#ifndef KYT_CONNECTOR_PROTODRIVER_H
#define KYT_CONNECTOR_PROTODRIVER_H

#include "connector/connectorview.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Function numbers; they continue the plug-in function numbers 1 to 25. */
#define DLL_FUNCNO_DRIVER_INIT 26
#define DLL_FUNCNO_ENCODE_LOGIN 27
#define DLL_FUNCNO_ENCODE_MESSAGE 28
#define DLL_FUNCNO_ENCODE_POLL 29
#define DLL_FUNCNO_ENCODE_LOGOUT 30
#define DLL_FUNCNO_SET_MESSAGE_STATUS 31
#define DLL_FUNCNO_SET_MESSAGE_STATUS2 32
#define DLL_FUNCNO_TRANSPORT_INIT 33
#define DLL_FUNCNO_TRANSPORT_FREE 34
#define DLL_FUNCNO_TRANSPORT_WRITE 35
#define DLL_FUNCNO_TRANSPORT_WRITE2 36
#define DLL_FUNCNO_TRANSPORT_READ 37
#define DLL_FUNCNO_TRANSPORT_READ2 38
#define DLL_FUNCNO_URLHANDLER 39
#define DLL_FUNCNO_LAST 40

/* Bits of protodriver_t.flags (driver_setup's result). */
#define PROTODRIVER_OWN_TRANSPORT 0x1
#define PROTODRIVER_NO_CONNECTOR_LOG 0x4

struct dll_encoder_arg_s;
/* An encoder or transport entry: the instance and the call's argument record. */
typedef int (*dll_encoder_t)(connectorchild_t *cc, struct dll_encoder_arg_s *arg);
typedef void (*dll_shutdown_t)(connector_t *c);
typedef int (*dll_function_t)(connectorchild_t *cc);

typedef struct protodriver_s {
  int flags;                                 /* PROTODRIVER_* */
  unsigned char funcexists[DLL_FUNCNO_LAST]; /* 1 when the function numbered here exists */
  dll_shutdown_t shutdown;                   /* driver_shutdown */
  dll_encoder_t init;                        /* driver_init */
  dll_function_t func_free;                  /* driver_free */
  dll_encoder_t encodelogin;
  dll_encoder_t encodemessage;
  dll_encoder_t encodepoll;
  dll_encoder_t encodelogout;
  dll_encoder_t setmessagestatus;
  dll_encoder_t setmessagestatus2; /* never looked up */
  dll_function_t transport_init;
  dll_function_t transport_free;
  dll_encoder_t write;
  dll_encoder_t read;
  dll_encoder_t write2;
  dll_encoder_t read2;
} protodriver_t;

#ifdef __cplusplus
}
#endif

#endif
