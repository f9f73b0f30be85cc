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
}  // namespace

void *allocate(size_t bytes)
{
	if (g_fail_countdown != 0 && --g_fail_countdown == 0)
		return nullptr;
	void *p = std::malloc(bytes);
	if (p)
		g_granted++;
	return p;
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
