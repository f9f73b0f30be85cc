// The maps behind called_maps.h. Built alone into a shared object without
// link-time optimization, so nothing of a map crosses into its caller.
//
// A map keeps each item's tag value in the top byte of the item's pointer
// (user addresses on x86-64 Linux leave it free), so an entry is the same
// size as in the maps used inline, and a filtered step reads no item.
#include "called_maps.h"

#include <errno.h>
#include <string.h>

#include <map>
#include <new>
#include <type_traits>

#ifdef KVO_BENCH_ABSL
#include <absl/container/btree_map.h>
#endif

namespace {

constexpr int kTagShift = 56;
constexpr uintptr_t kItemBits = (uintptr_t(1) << kTagShift) - 1;

inline radix_tree_item *item_of(uintptr_t e)
{
	return reinterpret_cast<radix_tree_item *>(e & kItemBits);
}

inline uint8_t tag_of(uintptr_t e)
{
	return uint8_t(e >> kTagShift);
}

inline bool matches(const radix_tree_tags *filter, uint8_t tag)
{
	uint32_t nr = filter->nr < RADIX_TREE_FILTER_MAX ? filter->nr : RADIX_TREE_FILTER_MAX;
	for (uint32_t j = 0; j < nr; j++)
		if (filter->vals[j] == tag)
			return true;
	return false;
}

// One map type behind the table. kInsertMoves: an insertion may move
// entries, so it ends every held position (absl's B-tree); otherwise only a
// removal does (std::map's nodes stay put, but a position cannot tell
// whether its own entry was the one removed).
template <class M, bool kInsertMoves>
struct called {
	using iter = typename M::iterator;
	static_assert(sizeof(iter) <= sizeof(called_map_it::pos) && std::is_trivially_copyable_v<iter>,
		      "a map position fits the iterator's words");

	struct state {
		M m;
		uint64_t stamp = 1;  // an empty iterator's 0 never matches
		// Where the last removal left off, while the stamp is the one it
		// set: the look-ahead iterator of a removing walk finds its entry
		// a step or two on from there instead of searching the map.
		iter after_rm{};
		uint64_t after_rm_stamp = 0;
	};

	static state *of(called_map *map) { return reinterpret_cast<state *>(map); }

	static iter pos(const called_map_it *it)
	{
		iter i;
		memcpy(static_cast<void *>(&i), it->pos, sizeof i);
		return i;
	}

	static void hold(called_map_it *it, const state *s, iter i)
	{
		it->item = item_of(i->second);
		memcpy(it->pos, static_cast<const void *>(&i), sizeof i);
		it->stamp = s->stamp;
	}

	// The entry of key if it is found cheaply: the iterator's position, or a
	// step or two on from where the last removal left off; otherwise end()
	// or another entry.
	static iter near(state *s, const called_map_it *it, uint64_t key)
	{
		if (it->stamp == s->stamp)
			return pos(it);
		iter i = s->m.end();
		if (s->after_rm_stamp == s->stamp) {
			i = s->after_rm;
			for (int n = 0; n < 8 && i != s->m.end() && i->first < key; n++)
				++i;
		}
		return i;
	}

	// The map of it and, in *i, the entry of the item it holds; null when it
	// holds none or that item is no longer stored.
	static state *held(called_map_it *it, iter *i)
	{
		if (!it->item)
			return nullptr;
		state *s = of(it->map);
		if (it->stamp == s->stamp) {
			*i = pos(it);  // no need to read the item's key
		} else {
			uint64_t key = it->item->key;
			*i = near(s, it, key);
			if (*i == s->m.end() || (*i)->first != key)
				*i = s->m.find(key);
		}
		return *i != s->m.end() && item_of((*i)->second) == it->item ? s : nullptr;
	}

	static called_map *create()
	{
		return reinterpret_cast<called_map *>(new (std::nothrow) state);
	}

	static void destroy(called_map *map) { delete of(map); }

	static int lookup(called_map *map, radix_tree_item *key_item, int create_it, called_map_it *it)
	{
		if (!map || !key_item || (reinterpret_cast<uintptr_t>(key_item) & 7) != 0)
			return -EINVAL;
		state *s = of(map);
		it->map = map;
		if (!create_it) {
			iter i = s->m.find(key_item->key);
			if (i == s->m.end()) {
				it->item = nullptr;
				it->stamp = s->stamp;
			} else {
				hold(it, s, i);
			}
			return 0;
		}
		if ((reinterpret_cast<uintptr_t>(key_item) & ~kItemBits) != 0)
			return -EINVAL;  // no room for its tag
		try {
			auto [i, fresh] = s->m.try_emplace(key_item->key, reinterpret_cast<uintptr_t>(key_item));
			if (fresh && kInsertMoves)
				s->stamp++;
			hold(it, s, i);
		} catch (const std::bad_alloc &) {
			it->item = nullptr;
			return -ENOMEM;
		}
		return 0;
	}

	static int rm(called_map_it *it)
	{
		iter i;
		state *s = held(it, &i);
		if (!s)
			return -ENOENT;
		s->after_rm = s->m.erase(i);
		s->after_rm_stamp = ++s->stamp;
		return 0;
	}

	static int replace(called_map_it *it, radix_tree_item *new_item)
	{
		if (!it->item)
			return -ENOENT;
		if (!new_item || new_item->key != it->item->key ||
		    (reinterpret_cast<uintptr_t>(new_item) & (~kItemBits | 7)) != 0)
			return -EINVAL;
		iter i;
		state *s = held(it, &i);
		if (!s)
			return -ENOENT;
		i->second = reinterpret_cast<uintptr_t>(new_item) | (i->second & ~kItemBits);
		hold(it, s, i);
		return 0;
	}

	static int set_tags(called_map_it *it, uint8_t tag)
	{
		iter i;
		if (!held(it, &i))
			return -ENOENT;
		i->second = (i->second & kItemBits) | uintptr_t(tag) << kTagShift;
		return 0;
	}

	static uint8_t get_tags(called_map_it *it)
	{
		iter i;
		return held(it, &i) ? tag_of(i->second) : 0;
	}

	static int next_tags(uint64_t key, called_map_it *it, const radix_tree_tags *filter)
	{
		state *s = of(it->map);
		iter i;
		if (!it->item) {
			i = s->m.lower_bound(key);
		} else {
			i = near(s, it, key);
			if (i != s->m.end() && i->first == key)
				++i;
			else
				i = s->m.upper_bound(key);
		}
		if (filter)
			while (i != s->m.end() && !matches(filter, tag_of(i->second)))
				++i;
		if (i == s->m.end()) {
			it->item = nullptr;
			it->stamp = s->stamp;
			return -ENOENT;
		}
		hold(it, s, i);
		return 0;
	}

	static void iterate(called_map *map, radix_tree_iterate_cb cb, void *arg)
	{
		for (auto &kv : of(map)->m)
			cb(nullptr, item_of(kv.second), arg);
	}

	static constexpr called_map_ops ops = {create, destroy, lookup, rm, replace, set_tags, get_tags, next_tags, iterate};
};

// The array of called_sorted_array: each key beside its item, so a step
// reads neither the held item nor the next one.
struct array_entry {
	uint64_t key;
	radix_tree_item *item;
};

struct sorted_array {
	array_entry *e;
	uint64_t n;

	static sorted_array *of(called_array *a) { return reinterpret_cast<sorted_array *>(a); }

	static called_array *create(radix_tree_item *const *items, uint64_t n)
	{
		auto *e = new (std::nothrow) array_entry[n ? n : 1];
		if (!e)
			return nullptr;
		for (uint64_t i = 0; i < n; i++) {
			e[i] = {items[i]->key, items[i]};
			if (i && e[i].key <= e[i - 1].key) {
				delete[] e;
				return nullptr;
			}
		}
		auto *a = new (std::nothrow) sorted_array{e, n};
		if (!a)
			delete[] e;
		return reinterpret_cast<called_array *>(a);
	}

	static void destroy(called_array *array)
	{
		if (sorted_array *a = of(array)) {
			delete[] a->e;
			delete a;
		}
	}

	static int next_tags(uint64_t key, called_array_it *it, const radix_tree_tags *filter)
	{
		if (filter)
			return -EINVAL;
		const sorted_array *a = of(it->array);
		uint64_t i = it->pos;
		if (!(it->item && i < a->n && a->e[i].item == it->item && a->e[i].key == key)) {
			// The first key above key (at or above it from an empty
			// iterator), by halving.
			uint64_t lo = 0, hi = a->n;
			while (lo < hi) {
				uint64_t mid = lo + (hi - lo) / 2;
				if (it->item ? a->e[mid].key <= key : a->e[mid].key < key)
					lo = mid + 1;
				else
					hi = mid;
			}
			i = lo;
		} else {
			i++;
		}
		if (i >= a->n) {
			it->item = nullptr;
			return -ENOENT;
		}
		it->item = a->e[i].item;
		it->pos = i;
		return 0;
	}

	static void iterate(called_array *array, radix_tree_iterate_cb cb, void *arg)
	{
		const sorted_array *a = of(array);
		for (uint64_t i = 0; i < a->n; i++)
			cb(nullptr, a->e[i].item, arg);
	}

	static constexpr called_array_ops ops = {create, destroy, next_tags, iterate};
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const called_map_ops *called_std_map(void)
{
	return &called<std::map<uint64_t, uintptr_t>, false>::ops;
}

#ifdef KVO_BENCH_ABSL
__attribute__((visibility("default"))) const called_map_ops *called_btree_map(void)
{
	return &called<absl::btree_map<uint64_t, uintptr_t>, true>::ops;
}
#endif

__attribute__((visibility("default"))) const called_array_ops *called_sorted_array(void)
{
	return &sorted_array::ops;
}

}  // extern "C"
