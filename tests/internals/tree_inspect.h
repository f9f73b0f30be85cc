// A full inspection of a radix tree's nodes against the shape rules, for
// tests: it recounts what the tree's counters claim.
#pragma once

#include <cstdint>
#include <string>

#include "radix_tree.h"

namespace kvo::radix {

struct shape_report {
	uint64_t nodes = 0;  // nodes reached from the root
	uint64_t list_nodes = 0;  // of them, small nodes that list their slots
	uint64_t bitmap_nodes = 0;  // and those with a slot bitmap
	uint64_t direct_nodes = 0;  // of which those with room for every slot
	uint64_t holes = 0;  // positions of bitmap nodes that removals left empty
	uint64_t leaves = 0;  // of the nodes, leaves of two to four items
	uint64_t pages = 0;  // pages the leaves are cut from
	uint64_t bytes = 0;  // nodes but leaves, and pages, as radix_tree_memory counts them
	uint64_t items = 0;
	uint64_t tag_count[RADIX_TREE_TAG_VALUES] = {};
	unsigned height = 0;  // nodes on the longest root-to-item path
	std::string fault;    // first broken rule; empty when all hold

	// Blocks the tree holds from the heap: nodes other than leaves, and pages.
	uint64_t blocks() const { return nodes - leaves + pages; }
};

shape_report inspect(const radix_tree *tree);

}  // namespace kvo::radix
