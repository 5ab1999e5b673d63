// DNS answers come from outside: the MX records and the address and alias records of one answer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <kyt/memory.h>
#include <kyt/pbuf.h>
#include "foundation/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A copy of exactly the input's length, so that reading past the answer is caught.
  const std::vector<unsigned char> answer(data, data + size);
  const int len = static_cast<int>(size);
  pbuf_t records;
  mx_records_init(&records);
  dns_parse_mx_answer(answer.data(), len, 1000, &records);
  pbuf_destroy(&records);
  mx_record_t rec{};
  pbuf_init(&rec.a_records, 2, 0, nullptr);
  dns_parse_address_answer(answer.data(), len, &rec);
  pbuf_destroy(&rec.a_records);
  ovk_free(rec.cname_value);
  return 0;
}
