// Allocations made by the calling thread while a ThreadAllocations lives: for tests that a path
// allocates nothing. Works in every build of the tests: under AddressSanitizer or
// ThreadSanitizer through the runtime's allocation hooks, in a plain build by counting malloc,
// calloc and realloc in front of the C library's (operator new goes through malloc).
//
//   kyt::test::ThreadAllocations made;
//   path_under_test();
//   EXPECT_EQ(made.count(), 0);
//
// One at a time per thread; other threads' allocations are not counted.
#pragma once

namespace kyt::test {

class ThreadAllocations {
 public:
  ThreadAllocations();
  ~ThreadAllocations();
  ThreadAllocations(const ThreadAllocations &) = delete;
  ThreadAllocations &operator=(const ThreadAllocations &) = delete;

  // Allocations since construction.
  int count() const;
};

}  // namespace kyt::test
