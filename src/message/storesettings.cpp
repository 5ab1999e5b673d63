/*
 * Defines the stores' shared settings once, preset to "none configured" with persistence on.
 */
#include "message/storesettings.h"

extern "C" {

char *spooldir = nullptr;
struct dbprofile_s *globalprofile = nullptr;
int globalprofile_schema = -1;
int64_t seqno_start = -1;
int persistfiles = 1;
int persistdlrs = 1;
}
