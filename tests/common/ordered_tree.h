// A correct radix tree, as plainly as it can be had, for the test doubles of
// the library: an ordered map from key to item and tag, and per tag value an
// ordered index of the same items. It keeps the public fields of the
// radix_tree it serves (tag_count, dir_nodes) the way the real tree does, by
// steps of one, so that an offset a fault puts there stays.
#pragma once

#include <radix_tree.h>

#include <cstdint>
#include <map>

namespace kvo_test {

class ordered_tree {
public:
	struct slot {
		radix_tree_item *item;
		uint8_t tag;
	};
	using items_map = std::map<uint64_t, slot>;
	using pos = items_map::iterator;

	explicit ordered_tree(radix_tree *pub) : pub_(pub) {}

	pos end() { return m_.end(); }
	size_t size() const { return m_.size(); }
	const items_map &items() const { return m_; }

	pos find(uint64_t key);
	// Stores item under its key, which must be absent.
	pos insert(radix_tree_item *item, uint8_t tag);
	void erase(pos p);
	void retag(pos p, uint8_t tag);

	// The first item above key (above) or not below it whose tag the filter
	// names; a null filter names every tag.
	pos step(uint64_t key, bool above, const radix_tree_tags *filter);
	// The first item with tag v, and the n-th item in key order (0-based), or end.
	pos first_with_tag(uint8_t v);
	pos nth(size_t n);

private:
	// Where the last step in an ordered map landed, valid until the next
	// change of the tree: a walk asks for the item above the one it was just
	// given, which is then one increment away. The walk-limit faults take
	// 2^24 steps a walk.
	template <typename Map>
	struct hint {
		uint64_t gen = 0;  // 0: never valid
		uint64_t key = 0;
		typename Map::iterator at;
	};
	using tag_index = std::map<uint64_t, pos>;

	template <typename Map>
	typename Map::iterator bound(Map &m, hint<Map> &h, uint64_t key, bool above);
	void changed();

	radix_tree *pub_;
	items_map m_;
	// Per tag value, the same items: a filtered step costs a few lookups
	// however many items of other tags lie between.
	tag_index by_tag_[RADIX_TREE_TAG_VALUES];
	uint64_t gen_ = 1;
	hint<items_map> hint_;
	hint<tag_index> tag_hints_[RADIX_TREE_TAG_VALUES];
};

// The ordered tree a double keeps behind the public one, in priv[0].
inline ordered_tree &tree_of(const radix_tree *tree) { return *static_cast<ordered_tree *>(tree->priv[0]); }

// Leaves it at item of tree (null: at none), as the real tree leaves an
// iterator after a lookup or a step.
inline void point_it(radix_tree *tree, radix_tree_it *it, radix_tree_item *item)
{
	it->item = item;
	it->tree = tree;
	it->node = tree;
	it->stamp = tree->stamp;
}

}  // namespace kvo_test
