// The SMPP protocol as the connector core sees it.
#include "foundation/xtime.h"
#include "smsc/smpp.h"

extern "C" {

const prototime_format_t smpp_time_format = {PROTOTIME_ZONED, "SMPP"};

}  // extern "C"
