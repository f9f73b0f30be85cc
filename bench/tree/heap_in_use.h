// The heap's bytes in use, for the growth a structure causes while it is
// built: measured before and after, the difference is its blocks and their
// headers.
//
// glibc counts the blocks held in a thread's cache of freed blocks (up to
// seven of each small size) as in use. A structure that frees blocks while
// it grows (a node moved into a bigger one) would be charged for the ones
// that land in an empty cache, so the first structure a process builds came
// out up to three times its real size, and the same structure smaller once
// another had filled the cache before it. Both readings fill every bin of
// that cache first: it then holds as many blocks at either reading, and the
// difference is the structure's alone.
#pragma once

#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>

inline uint64_t heap_in_use()
{
	// More blocks than a bin takes, of each size the cache keeps: the
	// mallocs empty the bin, the frees fill it, the rest go back to the heap.
	void *blocks[8];
	for (size_t bytes = 8; bytes <= 1032; bytes += 16) {
		for (void *&b : blocks) {
			b = malloc(bytes);
			// Kept from the compiler, which may drop a malloc freed unused.
			__asm__ volatile("" : : "r"(b) : "memory");
		}
		for (void *b : blocks)
			free(b);
	}
	struct mallinfo2 mi = mallinfo2();
	return mi.uordblks + mi.hblkhd;
}
