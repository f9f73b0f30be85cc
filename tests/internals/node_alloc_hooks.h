// The tests' radix tree allocator: the tree's own allocate/release, counted,
// with a failure switch.
#pragma once

#include <cstdint>

namespace kvo::radix_alloc {

// The nth allocation from now fails (1 = the very next one); 0 turns the
// switch off. Every allocation after the failed one succeeds again.
void fail_nth(uint64_t n);

// Allocations that succeeded since the process started, so tests can count
// how many a given operation needs.
uint64_t granted();

// Nodes given back since the process started; granted() - released() is the
// number of nodes alive now.
uint64_t released();

}  // namespace kvo::radix_alloc
