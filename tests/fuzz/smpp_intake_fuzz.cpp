// What an SMPP client puts in a submission's time fields and text, as the intake reads them. The
// first byte chooses: 0x00-0x3F a validity or schedule time (smpp_parsevp) of the bytes after it;
// otherwise the text of a submission (smpp_set_message) with the UDH indicator from bit 0, on a
// GSM connector (bit 1 clear) or a CDMA one, with REJECT_EMPTY from bit 2. The results must be
// the documented ones, a relative time never negative nor the not-set value, and a kept header
// exactly the bytes the text began with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector/connectortype.h"
#include "connector/driver.h"
#include "foundation/list.h"
#include "foundation/threadtype.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "smsc/smpp_server.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Init {
  connectorthread_t *ct[2] = {nullptr, nullptr};
  Init() {
    dorv_init_options();
    list_register_defaults();
    ovkthread_init();
    connector_init();
    const char *names[2] = {"gsm", "cdma"};
    for (int i = 0; i < 2; i++) {
      connector_t *c = connector_create(names[i]);
      c->type = CONNECTOR_TYPE_INCOMING;
      connector_set_protocol(c, PROTOCOL_SMPP, 0);
      connector_add(c);
      ct[i] = connectorthread_create(connector_createchild(c), CT_ROLE_READER);
      ct[i]->connector_flags[0] = i ? CONNECTOR_FLAG_CDMA : 0;
    }
  }
} init;

void time_case(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const int vp = smpp_parsevp(nullptr, text.c_str(), 1784000000);
  check(vp != SMPP_VP_NOT_SET);
  const size_t len = std::strlen(text.c_str());
  if (len >= 16 && text[15] == 'R') check(vp >= 0);
  if (len < 16) check(vp == 0);
}

void text_case(uint8_t mode, const uint8_t *data, size_t size) {
  connectorthread_t *ct = init.ct[(mode >> 1) & 1];
  const int32_t kept = ct->connector_flags[0];
  if (mode & 4) ct->connector_flags[0] |= CONNECTOR_FLAG_REJECT_EMPTY;
  QE *qe = qe_create();
  const auto text = reinterpret_cast<const char *>(data);
  const int rc = smpp_set_message(ct, qe, text, static_cast<int>(size), mode & 1);
  check(rc == 0 || rc == SMPP_ESME_RINVMSGLEN || rc == SMPP_ESME_RINVUDH);
  if (rc == 0) {
    int udhlen = 0;
    const char *udh = qe_option_get2(qe, DORV_KEY_ORIGINAL_UDH, &udhlen);
    if (udh)
      check(udhlen > 0 && static_cast<size_t>(udhlen) <= size && !std::memcmp(udh, text, udhlen));
  }
  qe_free0(qe);
  ct->connector_flags[0] = kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 70000) return 0;
  if (data[0] < 0x40) {
    time_case(data + 1, size - 1);
  } else {
    text_case(data[0], data + 1, size - 1);
  }
  return 0;
}
