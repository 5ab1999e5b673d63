// libsmpp34 keeps its error state in globals (smpp34_errno, smpp34_strerror) that every pack and
// unpack writes, so the threads of the load client and of the sink centre call it through these,
// one call at a time. Not linked with GoogleTest; part of the kyt_smpp_peers library.
#pragma once

#include <cstdint>
#include <mutex>

extern "C" {
#include <smpp34.h>
#include <smpp34_structs.h>
}

namespace kyt::bench {

// The one lock of every libsmpp34 call in the process.
inline std::mutex &smpp34_lock() {
  static std::mutex lock;
  return lock;
}

// smpp34_pack and smpp34_unpack under smpp34_lock(): the same arguments and results.
inline int smpp34_pack_locked(uint32_t type, uint8_t *buf, int size, int *len, void *pdu) {
  std::lock_guard<std::mutex> guard(smpp34_lock());
  return smpp34_pack(type, buf, size, len, pdu);
}

inline int smpp34_unpack_locked(uint32_t type, void *pdu, const uint8_t *buf, int len) {
  std::lock_guard<std::mutex> guard(smpp34_lock());
  return smpp34_unpack(type, pdu, buf, len);
}

}  // namespace kyt::bench
