// Completion records of a kind of their own for tests, counted as they are released: a record
// handed to an entry or a report is released exactly once, whichever way that ends.
#pragma once

#include <atomic>

#include <kyt/memory.h>
#include "message/queuetype.h"

namespace kyt::test {

// Releases of every record made by counted_record, process-wide.
inline std::atomic<int> released_records{0};

inline void release_counted_record(qe_completion_record_t *head) {
  released_records++;
  ovk_free(head);
}

// A new record; the caller owns it until it hands it over.
inline qe_completion_record_t *counted_record() {
  auto head = static_cast<qe_completion_record_t *>(ovk_calloc(1, sizeof(qe_completion_record_t)));
  head->release = release_counted_record;
  return head;
}

}  // namespace kyt::test
