// Receipt texts as message centres write them: the "id:... stat:..." form through the receipt
// pattern and the fixed-width form. Nothing may be read past the counted text, every field found
// must come from it, and the status must be one a receipt word maps to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include <kyt/qetype.h>
#include "message/dorv.h"
#include "smsc/smpp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool compiled = smpp_initialize_regexps() == 0;
  if (!compiled) std::abort();
  if (size > 70000) return 0;
  // A copy of exactly the input's length, so that a read past it is reported.
  char *text = static_cast<char *>(std::malloc(size ? size : 1));
  for (size_t i = 0; i < size; i++) text[i] = static_cast<char>(data[i]);
  dlrinfo_t *info = dlrinfo_create();
  info->mess = text;
  info->messlen = static_cast<int>(size);
  smpp_handle_dlr_body(nullptr, info);
  switch (info->status) {
    case 0:
    case DORV_STATUS_DELIVERED:
    case DORV_STATUS_FAILED:
    case DORV_STATUS_DELETED:
    case DORV_STATUS_EXPIRED:
    case DORV_STATUS_REJECTED:
    case DORV_STATUS_RELAYED:
      break;
    default:
      std::abort();
  }
  for (const vbuf_t *b :
       {&info->keyword, &info->statustext, &info->err, &info->mcc, &info->mnc, &info->infotext}) {
    if (b->len > size) std::abort();
  }
  dlrinfo_free(info);
  std::free(text);
  return 0;
}
