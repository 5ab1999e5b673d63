// SMPP bodies as peers send them. The first four bytes are the command id, the fifth picks the
// session's interface version (3.3, 3.4 or 5.0), the rest is the body. Whatever decodes must
// print, and a record our writers accept must encode to a body that decodes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "foundation/vbuf.h"
#include "smsc/smpp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5 || size > SMPP_MAX_DATALEN + 5) return 0;
  const uint32_t id = static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                      static_cast<uint32_t>(data[2]) << 8 | data[3];
  static const int versions[] = {33, 34, 50};
  smpp_ctx_t ctx{};
  ctx.interfaceversion = versions[data[4] % 3];

  char storage[SMPP_READ_BUFSIZE];
  smpp_op_t op;
  smpp_op_init(&op, storage, sizeof storage);
  op.header.command_id = id;
  op.header.datalen = static_cast<int32_t>(size - 5);
  vbuf_append2(&op.data, data + 5, static_cast<int>(size - 5));
  if (smpp_parse_data(&ctx, &op) == 0) {
    kyt::Vbuf operation, text;
    smpp_pdudump_parts(&op.header, &op, 0, operation.get(), text.get());
    kyt::Vbuf out;
    // The error form of data_sm_resp carries no message id: it is not meant to decode as one.
    const bool decodable = !(id == (SMPP_DATA_SM | SMPP_RESP) && op.header.command_status != 0);
    if (smpp_op_encode(&op, out.get(), ctx.interfaceversion) == 0 && decodable &&
        out.len() > SMPP_HEADER_SIZE) {
      smpp_op_t again;
      smpp_op_init(&again, nullptr, 0);
      smpp_parse_header(reinterpret_cast<const unsigned char *>(out.data()), &again.header);
      vbuf_append2(&again.data, out.data() + SMPP_HEADER_SIZE, out.len() - SMPP_HEADER_SIZE);
      if (again.header.datalen != out.len() - SMPP_HEADER_SIZE) std::abort();
      if (smpp_parse_data(&ctx, &again) != 0) std::abort();
      smpp_op_clear(&again);
    }
  }
  smpp_op_clear(&op);
  return 0;
}
