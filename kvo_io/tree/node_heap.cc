// Node memory straight from the heap: the tree keeps no free blocks of its
// own, so radix_tree_memory's figure is what the heap was asked for.
#include "node_alloc.h"

#include <cstdlib>

namespace kvo::radix_alloc {

void *allocate(size_t bytes)
{
	return std::malloc(bytes);
}

void *allocate_aligned(size_t bytes)
{
	return std::aligned_alloc(bytes, bytes);
}

void release(void *p)
{
	std::free(p);
}

}  // namespace kvo::radix_alloc
