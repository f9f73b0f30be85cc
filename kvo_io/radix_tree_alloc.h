// Where the radix tree gets its node memory, with a failure switch so tests
// can show that running out of memory leaves a tree intact.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvo::radix_alloc {

// Memory for one node, or null when none can be had (or the switch fires).
void *allocate(size_t bytes);

// Gives back what allocate returned.
void release(void *p);

// Test hook: the nth allocation from now fails (1 = the very next one); 0
// turns the switch off. Every allocation after the failed one succeeds again.
void fail_nth(uint64_t n);

// Allocations that succeeded since the process started, so tests can count
// how many a given operation needs.
uint64_t granted();

}  // namespace kvo::radix_alloc
