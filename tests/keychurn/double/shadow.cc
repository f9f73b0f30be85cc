/*
 * Translates between tree items, keys and indices of the array exported as g_items, whose address
 * is looked up at run time; the key range is known only after learn_key_base has seen an item of
 * that array.
 */
#include "shadow.h"

#include <dlfcn.h>

#include <cstring>

namespace keychurn_double {

namespace {

constexpr uint64_t kNrItems = uint64_t(1) << 24;
constexpr uint64_t kEntryBytes = 16;
constexpr uint64_t kTagOffset = 8;

}  // namespace

unsigned char *shadow_table::table()
{
	if (items_ == nullptr)
		items_ = static_cast<unsigned char *>(dlsym(RTLD_DEFAULT, "g_items"));
	return items_;
}

int64_t shadow_table::index_of(const radix_tree_item *item)
{
	unsigned char *base = table();
	auto p = reinterpret_cast<uintptr_t>(item), b = reinterpret_cast<uintptr_t>(base);
	// The order matters: p - b is unsigned and would wrap for an address below the array.
	if (base == nullptr || p < b || p - b >= kNrItems * kEntryBytes || (p - b) % kEntryBytes != 0)
		return -1;
	return static_cast<int64_t>((p - b) / kEntryBytes);
}

void shadow_table::learn_key_base(const radix_tree_item *item)
{
	int64_t index = index_of(item);
	if (index >= 0 && !key_base_known_) {
		key_base_ = item->key - static_cast<uint64_t>(index);
		key_base_known_ = true;
	}
}

int64_t shadow_table::index_of_key(uint64_t key) const
{
	if (!key_base_known_ || key < key_base_ || key - key_base_ >= kNrItems)
		return -1;
	return static_cast<int64_t>(key - key_base_);
}

// index must be a result of index_of or index_of_key other than -1.
uint64_t shadow_table::tag_of(int64_t index)
{
	uint64_t tag;
	std::memcpy(&tag, table() + static_cast<uint64_t>(index) * kEntryBytes + kTagOffset, sizeof(tag));
	return tag;
}

}  // namespace keychurn_double
