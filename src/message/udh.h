/* User data headers of short messages: the parsed form and its GSM and CDMA layouts. The type and
 * every function are in <kyt/udhtype.h>, which plug-ins see too. */
#ifndef KYT_MESSAGE_UDH_H
#define KYT_MESSAGE_UDH_H

#include <kyt/udhtype.h>

#endif
