// Node memory for the radix tree. The failure switch is a plain counter: the
// tree is not shared between threads, and tests set it on the thread that
// then uses the tree.
#include "radix_tree_alloc.h"

#include <cstdlib>

namespace kvo::radix_alloc {
namespace {
uint64_t g_fail_countdown;
uint64_t g_granted;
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

}  // namespace kvo::radix_alloc
