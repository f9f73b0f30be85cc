// keychurn's shadow table as the double sees it from outside: the exported
// g_items, an array of two-word entries (key, then tag). The double only
// names items by their index in it and reads the tag an entry last had.
#pragma once

#include <radix_tree.h>

#include <cstdint>

namespace keychurn_double {

class shadow_table {
public:
	// Index of item in g_items, or -1 for any other object.
	int64_t index_of(const radix_tree_item *item);
	// keychurn inserts its entries with their keys set: base = key - index.
	void learn_key_base(const radix_tree_item *item);
	// Index of the entry a key belongs to, or -1 (so too while no entry was inserted).
	int64_t index_of_key(uint64_t key) const;
	uint64_t tag_of(int64_t index);

private:
	unsigned char *table();

	unsigned char *items_ = nullptr;
	bool key_base_known_ = false;
	uint64_t key_base_ = 0;
};

}  // namespace keychurn_double
