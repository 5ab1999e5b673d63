// The common body of the stored-record fuzz targets: a value read by one unpack function from an
// exactly-sized copy, and when it is accepted, packed, read and packed again; the two packings
// must be equal (writer and reader agree on every field a reader accepts). Each target includes
// this once with its own `reread`. A target whose object normalises what it is given (a queue
// entry cuts a UDH number that exceeds its field when it generates the UDH) defines
// STORAGE_FUZZ_PASSES 2 first: its packing settles after one more pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "../support/storage_reread.h"
#include "connector/connectortype.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/storage.h"

#ifndef STORAGE_FUZZ_PASSES
#define STORAGE_FUZZ_PASSES 1
#endif

namespace storage_fuzz {

// The keyword table, and the connectors a stored keyword session names.
struct Init {
  Init() {
    dorv_init_options();
    for (const char *name : {"smsc1", "smsc2"}) connector_add(connector_create(name));
  }
};

// Unpacks the value and packs what it read; nothing when the value is refused.
std::optional<std::string> reread(const char *bytes, int len);

inline int run(const uint8_t *data, size_t size) {
  static Init init;
  const std::unique_ptr<char[]> copy(new char[size]);
  if (size) std::memcpy(copy.get(), data, size);
  const std::optional<std::string> once = reread(copy.get(), static_cast<int>(size));
  if (!once) return 0;
  const std::unique_ptr<char[]> again(new char[once->size()]);
  if (!once->empty()) std::memcpy(again.get(), once->data(), once->size());
  const std::optional<std::string> twice = reread(again.get(), static_cast<int>(once->size()));
  if (!twice) std::abort();
  if (*twice == *once) return 0;
  if (STORAGE_FUZZ_PASSES < 2) std::abort();
  const std::unique_ptr<char[]> third(new char[twice->size()]);
  if (!twice->empty()) std::memcpy(third.get(), twice->data(), twice->size());
  const std::optional<std::string> thrice = reread(third.get(), static_cast<int>(twice->size()));
  if (!thrice || *thrice != *twice) std::abort();
  return 0;
}

}  // namespace storage_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return storage_fuzz::run(data, size);
}
