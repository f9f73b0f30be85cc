// Where the radix tree gets its node memory. The shipped library takes it
// straight from the heap (node_heap.cc); the tests link an allocator with the
// same functions that counts every node and can be told to fail, to show
// that running out of memory leaves a tree intact and that no node leaks.
#pragma once

#include <cstddef>

namespace kvo::radix_alloc {

// Memory for one node, or null when none can be had.
void *allocate(size_t bytes);

// Memory for bytes, a power of two, aligned to bytes; null when none can be
// had.
void *allocate_aligned(size_t bytes);

// Gives back what allocate or allocate_aligned returned.
void release(void *p);

}  // namespace kvo::radix_alloc
