// Node memory for the radix tree in tests. The counters are plain: the tree
// is not shared between threads, and tests set the switch on the thread that
// then uses the tree.
#include "node_alloc_hooks.h"

#include <cstdlib>

#include "tree/node_alloc.h"

namespace kvo::radix_alloc {
namespace {
uint64_t g_fail_countdown;
uint64_t g_granted;
uint64_t g_released;

// Counts what the heap granted, unless the switch refuses this one.
template <class Take>
void *grant(Take take)
{
	if (g_fail_countdown != 0 && --g_fail_countdown == 0)
		return nullptr;
	void *p = take();
	if (p)
		g_granted++;
	return p;
}

}  // namespace

void *allocate(size_t bytes)
{
	return grant([&] { return std::malloc(bytes); });
}

void *allocate_aligned(size_t bytes)
{
	return grant([&] { return std::aligned_alloc(bytes, bytes); });
}

void release(void *p)
{
	if (p)
		g_released++;
	std::free(p);
}

void fail_nth(uint64_t n)
{
	g_fail_countdown = n;
}

uint64_t granted()
{
	return g_granted;
}

uint64_t released()
{
	return g_released;
}

}  // namespace kvo::radix_alloc
