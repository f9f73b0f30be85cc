// Semantic cases of the radix tree: what the stress program relies on, the
// edges of the key space, iterators across removals, and running out of
// memory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "radix_tree.h"
#include "node_alloc_hooks.h"
#include "tree/radix_tree_node.h"
#include "tree_inspect.h"
#include "tree_model.h"

namespace {

using tree_model::init_empty_it;
using tree_model::next_it_tags;

void next(uint64_t key, radix_tree_it *it)
{
	radix_tree_next_tags(key, it, nullptr);
}

void next_it(radix_tree_it *it)
{
	if (it->item)
		next(it->item->key, it);
}

radix_tree_tags filter_of(std::initializer_list<uint8_t> vals)
{
	radix_tree_tags f{};
	for (uint8_t v : vals)
		f.vals[f.nr++] = v;
	return f;
}

class tree : public ::testing::Test {
protected:
	void SetUp() override
	{
		live_at_start = tree_model::harness::live_nodes();
		ASSERT_EQ(radix_tree_init(&t), 0);
	}
	void TearDown() override
	{
		kvo::radix::shape_report rep = kvo::radix::inspect(&t);
		EXPECT_EQ(rep.fault, "");
		EXPECT_EQ(rep.nodes, t.dir_nodes);
		EXPECT_EQ(rep.bytes, radix_tree_memory(&t));
		EXPECT_EQ(live(), rep.blocks());
		radix_tree_finit(&t);
		EXPECT_EQ(t.dir_nodes, 0u);
		EXPECT_EQ(radix_tree_memory(&t), 0u);
		EXPECT_EQ(live(), 0u);
	}

	// Blocks of t alive now, as the test allocator counts them.
	uint64_t live() const { return tree_model::harness::live_nodes() - live_at_start; }

	// Every step ends with as many blocks alive as the tree can reach.
	void expect_live_reachable()
	{
		kvo::radix::shape_report rep = kvo::radix::inspect(&t);
		EXPECT_EQ(live(), rep.blocks());
	}

	radix_tree_item *add(uint64_t key, uint8_t tag = 0)
	{
		items.push_back({key});
		radix_tree_it it;
		EXPECT_EQ(radix_tree_lookup(&t, &items.back(), 1, &it), 0);
		EXPECT_EQ(it.item, &items.back());
		EXPECT_EQ(radix_tree_set_tags(&it, tag), 0);
		expect_live_reachable();
		return it.item;
	}

	radix_tree_it find(uint64_t key)
	{
		radix_tree_item probe{key};
		radix_tree_it it;
		EXPECT_EQ(radix_tree_lookup(&t, &probe, 0, &it), 0);
		expect_live_reachable();
		return it;
	}

	// Item k of a bitmap node at shift 8, below a root that holds one item
	// more (root_item); the node holds items 0 to n - 1, tagged k & 3.
	static uint64_t node_key(uint64_t k)
	{
		return 0x12340000 + (k << 8);
	}
	static constexpr uint64_t root_item = 0x55000000;

	void add_node_below_root(uint64_t n)
	{
		add(root_item, 1);
		for (uint64_t k = 0; k < n; k++)
			add(node_key(k), uint8_t(k & 3));
	}

	// Removes each of ks through a lookup, checking the tree after each.
	void remove_each(const std::vector<uint64_t> &ks)
	{
		for (uint64_t k : ks) {
			radix_tree_it x = find(k);
			ASSERT_EQ(rm(&x), 0) << std::hex << k;
			ASSERT_EQ(kvo::radix::inspect(&t).fault, "") << std::hex << k;
		}
	}

	// A removal pass in key order as a walk runs one: it holds the next
	// item to remove, ahead the one after it.
	void start_pass(radix_tree_it *it, radix_tree_it *ahead)
	{
		init_empty_it(&t, it);
		next(0, it);
		*ahead = *it;
		next_it(ahead);
	}

	// The pass's next removal; the tree's shape after it.
	kvo::radix::shape_report pass_step(radix_tree_it *it, radix_tree_it *ahead)
	{
		EXPECT_EQ(rm(it), 0);
		*it = *ahead;
		next_it(ahead);
		return kvo::radix::inspect(&t);
	}

	// Removes what it holds and checks the nodes that leaves alive.
	int rm(radix_tree_it *it)
	{
		int r = radix_tree_rm(it);
		expect_live_reachable();
		return r;
	}

	std::vector<uint64_t> keys(const radix_tree_tags *filter = nullptr)
	{
		std::vector<uint64_t> out;
		radix_tree_it it;
		init_empty_it(&t, &it);
		radix_tree_next_tags(0, &it, filter);
		while (it.item) {
			out.push_back(it.item->key);
			next_it_tags(&it, filter);
		}
		return out;
	}

	uint64_t live_at_start = 0;
	radix_tree t;
	std::deque<radix_tree_item> items;
};

TEST_F(tree, inserting_lookup_never_replaces)
{
	radix_tree_item *a = add(42, 2);
	radix_tree_item b{42};
	radix_tree_it it;
	ASSERT_EQ(radix_tree_lookup(&t, &b, 1, &it), 0);
	EXPECT_EQ(it.item, a);
	EXPECT_EQ(radix_tree_get_tags(&it), 2);
	EXPECT_EQ(t.tag_count[2], 1u);
	EXPECT_EQ(t.tag_count[0], 0u);
}

TEST_F(tree, new_items_start_with_tag_0)
{
	radix_tree_it it;
	ASSERT_EQ(radix_tree_lookup(&t, &items.emplace_back(radix_tree_item{7}), 1, &it), 0);
	EXPECT_EQ(radix_tree_get_tags(&it), 0);
	EXPECT_EQ(t.tag_count[0], 1u);
}

TEST_F(tree, next_from_held_key_is_strict_from_empty_is_not)
{
	add(10);
	add(20);
	radix_tree_it it = find(10);
	next(10, &it);
	ASSERT_NE(it.item, nullptr);
	EXPECT_EQ(it.item->key, 20u);

	init_empty_it(&t, &it);
	next(10, &it);
	ASSERT_NE(it.item, nullptr);
	EXPECT_EQ(it.item->key, 10u);

	init_empty_it(&t, &it);
	next(11, &it);
	EXPECT_EQ(it.item->key, 20u);
	next(20, &it);
	EXPECT_EQ(it.item, nullptr);
}

TEST_F(tree, lookup_that_misses_leaves_an_iterator_that_walks_on)
{
	add(10);
	add(30);
	radix_tree_it it = find(20);
	EXPECT_EQ(it.item, nullptr);
	next(20, &it);
	ASSERT_NE(it.item, nullptr);
	EXPECT_EQ(it.item->key, 30u);
}

TEST_F(tree, next_answers_for_the_key_passed_not_the_cached_node)
{
	for (uint64_t k : {5ull, 6ull, 70000ull, 1ull << 40, (1ull << 40) + 3})
		add(k);
	radix_tree_it it = find(5);
	next(70000, &it);  // held item is key 5, but the caller asks above 70000
	ASSERT_NE(it.item, nullptr);
	EXPECT_EQ(it.item->key, 1ull << 40);
	next(4, &it);  // back down, strictly above 4
	EXPECT_EQ(it.item->key, 5u);
}

// Walks step on from the held item's position: across the empty slots of a
// direct node, down into children several levels deep and back up, past a
// child whose tag class matches a filter but none of whose tag values does,
// and to the end. Two walks taking turns each find the position the other
// left, and still walk right.
TEST_F(tree, steps_from_the_held_item_cross_forms_and_levels)
{
	std::map<uint64_t, uint8_t> all;
	auto put = [&](uint64_t k, uint8_t tag) {
		add(k, tag);
		all[k] = tag;
	};
	for (uint64_t k = 0; k < 256; k++)
		if (k % 7)
			put(0x5500 + k, uint8_t(k % 4));  // a direct node with holes
	put(0x10000, 6);  // a leaf of class 4 without tag value 5
	put(0x10001, 7);
	put(0x20000, 5);
	put(1ull << 40, 6);  // chains: levels apart
	put((1ull << 40) + 0x10000, 5);
	put((1ull << 40) + 0x10001, 2);
	put(~0ull, 1);
	ASSERT_EQ(kvo::radix::inspect(&t).direct_nodes, 1u);
	const radix_tree_tags five = filter_of({5}), one = filter_of({1}), zero_three = filter_of({0, 3}),
			      six_seven = filter_of({6, 7});
	const radix_tree_tags *filters[] = {nullptr, &five, &one, &zero_three, &six_seven};
	for (const radix_tree_tags *f : filters) {
		std::vector<uint64_t> want;
		for (auto [k, tag] : all)
			if (!f || std::count(f->vals, f->vals + f->nr, tag))
				want.push_back(k);
		EXPECT_EQ(keys(f), want);
		radix_tree_it a, b;
		init_empty_it(&t, &a);
		init_empty_it(&t, &b);
		radix_tree_next_tags(0, &a, f);
		radix_tree_next_tags(0, &b, f);
		for (uint64_t k : want) {
			ASSERT_NE(a.item, nullptr);
			ASSERT_EQ(a.item, b.item);
			EXPECT_EQ(a.item->key, k);
			next_it_tags(&a, f);
			next_it_tags(&b, f);
		}
		EXPECT_EQ(a.item, nullptr);
		EXPECT_EQ(b.item, nullptr);
	}
}

TEST_F(tree, filters)
{
	add(1, 0);
	add(2, 1);
	add(3, 2);
	add(4, 3);
	add(5, 200);
	add(6, 7);
	radix_tree_tags none = filter_of({});
	radix_tree_tags two = filter_of({2});
	radix_tree_tags zero_one = filter_of({0, 1});
	radix_tree_tags big = filter_of({200});
	radix_tree_tags absent_other = filter_of({9});
	struct {
		const radix_tree_tags *filter;
		std::vector<uint64_t> want;
	} cases[] = {
		{nullptr, {1, 2, 3, 4, 5, 6}},
		{&none, {}},
		{&two, {3}},
		{&zero_one, {1, 2}},
		{&big, {5}},
		{&absent_other, {}},
	};
	for (auto &c : cases)
		EXPECT_EQ(keys(c.filter), c.want);
	EXPECT_EQ(t.tag_count[200], 1u);
	EXPECT_EQ(t.tag_count[7], 1u);
}

TEST_F(tree, replace_keeps_the_tag_and_checks_the_key)
{
	add(9, 3);
	radix_tree_item wrong{10};
	radix_tree_item *other = &items.emplace_back(radix_tree_item{9});
	radix_tree_it it = find(9);
	EXPECT_EQ(radix_tree_replace(&it, &wrong), -EINVAL);
	ASSERT_EQ(radix_tree_replace(&it, other), 0);
	EXPECT_EQ(it.item, other);
	EXPECT_EQ(radix_tree_get_tags(&it), 3);
	EXPECT_EQ(find(9).item, other);
	EXPECT_EQ(t.tag_count[3], 1u);
}

TEST_F(tree, iterators_holding_nothing_change_nothing)
{
	add(1, 1);
	radix_tree_it it = find(2);
	ASSERT_EQ(it.item, nullptr);
	radix_tree_item x{2};
	EXPECT_EQ(rm(&it), -ENOENT);
	EXPECT_EQ(radix_tree_replace(&it, &x), -ENOENT);
	EXPECT_EQ(radix_tree_set_tags(&it, 3), -ENOENT);
	EXPECT_EQ(radix_tree_get_tags(&it), 0);
	EXPECT_EQ(t.tag_count[1], 1u);
	EXPECT_EQ(t.tag_count[3], 0u);
	EXPECT_EQ(keys(), std::vector<uint64_t>{1});
}

TEST_F(tree, iterators_survive_removal_through_another)
{
	for (uint64_t k = 0; k < 600; k += 3)
		add(k, uint8_t(k & 3));
	radix_tree_it a = find(300), b = a;
	radix_tree_it later = find(303);
	ASSERT_EQ(rm(&a), 0);
	EXPECT_EQ(a.item->key, 300u);  // still the caller's object
	EXPECT_EQ(rm(&b), -ENOENT);
	EXPECT_EQ(radix_tree_set_tags(&b, 1), -ENOENT);
	EXPECT_EQ(radix_tree_get_tags(&b), 0);
	radix_tree_item y{300};
	EXPECT_EQ(radix_tree_replace(&b, &y), -ENOENT);
	next_it(&b);
	ASSERT_NE(b.item, nullptr);
	EXPECT_EQ(b.item->key, 303u);
	EXPECT_EQ(radix_tree_get_tags(&later), 303 & 3);
	EXPECT_EQ(rm(&later), 0);
	EXPECT_EQ(find(303).item, nullptr);
}

TEST_F(tree, copies_are_independent)
{
	add(1);
	add(2);
	add(3);
	radix_tree_it a = find(1), b = a;
	next_it(&b);
	next_it(&b);
	EXPECT_EQ(a.item->key, 1u);
	EXPECT_EQ(b.item->key, 3u);
	next_it(&a);
	EXPECT_EQ(a.item->key, 2u);
}

// One node grown slot by slot to all 256 and emptied again in a scattered
// order passes through every form and room class both ways (short and long
// slot lists, bitmap, direct), each move checked whole.
TEST_F(tree, one_node_through_every_form_and_back)
{
	uint64_t list = 0, bitmap = 0, direct = 0;
	auto check = [&](const char *phase, unsigned step) {
		kvo::radix::shape_report rep = kvo::radix::inspect(&t);
		ASSERT_EQ(rep.fault, "") << phase << " " << step;
		ASSERT_EQ(rep.nodes, 1u) << phase << " " << step;
		list += rep.list_nodes;
		bitmap += rep.bitmap_nodes - rep.direct_nodes;
		direct += rep.direct_nodes;
	};
	const uint64_t base = 0x5500;
	for (unsigned i = 0; i < 256; i++) {
		add(base + (i * 37 + 11) % 256, uint8_t(i % 6));
		check("grow", i);
	}
	for (unsigned i = 0; i < 255; i++) {
		radix_tree_it it = find(base + (i * 101 + 3) % 256);
		ASSERT_NE(it.item, nullptr);
		ASSERT_EQ(rm(&it), 0);
		check("shrink", i);
	}
	EXPECT_GT(list, 0u);
	EXPECT_GT(bitmap, 0u);
	EXPECT_GT(direct, 0u);
	EXPECT_EQ(keys().size(), 1u);
}

// Items of one slot below a node at shift 8 share a leaf of room 2, then 4;
// a fifth makes it a node at shift 0, which goes back to a leaf at three
// items, and the last item folds into the slot. Tags ride along, and the
// class summaries stay exact (the inspector's L5 and C6) at every step.
TEST_F(tree, a_slot_moves_between_leaf_and_node_as_items_come_and_go)
{
	struct step {
		bool insert;
		uint64_t key;
		uint64_t leaves, nodes, bytes;  // leaves among the nodes; all their bytes
	};
	// The root parts slots 1 and 2 at shift 8: a list of room 2 with low
	// bytes. A node at shift 0 has none. A leaf of either room is counted
	// as the whole page it is cut from, the only one of its room.
	constexpr uint64_t root = 32 + 2 * 10, leaf2 = kvo::radix::kLeafPage, leaf4 = kvo::radix::kLeafPage,
			   node6 = 32 + 6 * 9;
	const step steps[] = {
		{true, 0x101, 1, 2, root + leaf2},  {true, 0x103, 1, 2, root + leaf4},
		{true, 0x1f0, 1, 2, root + leaf4},  {true, 0x102, 0, 2, root + node6},
		{true, 0x104, 0, 2, root + node6},  {false, 0x1f0, 0, 2, root + node6},
		{false, 0x100, 0, 2, root + node6}, {false, 0x104, 1, 2, root + leaf4},
		{false, 0x101, 1, 2, root + leaf4}, {false, 0x102, 0, 1, root},
	};
	std::map<uint64_t, uint8_t> tags{{0x100, 4}, {0x200, 1}};
	for (auto [k, tag] : tags)
		add(k, tag);
	uint8_t tag = 0;
	for (const step &s : steps) {
		if (s.insert) {
			tag = uint8_t((tag + 1) % 6);
			add(s.key, tag);
			tags[s.key] = tag;
		} else {
			radix_tree_it it = find(s.key);
			ASSERT_NE(it.item, nullptr) << std::hex << s.key;
			ASSERT_EQ(rm(&it), 0);
			tags.erase(s.key);
		}
		kvo::radix::shape_report rep = kvo::radix::inspect(&t);
		ASSERT_EQ(rep.fault, "") << std::hex << s.key;
		EXPECT_EQ(rep.leaves, s.leaves) << std::hex << s.key;
		EXPECT_EQ(rep.nodes, s.nodes) << std::hex << s.key;
		EXPECT_EQ(rep.bytes, s.bytes) << std::hex << s.key;
		for (auto [k, want] : tags) {
			radix_tree_it it = find(k);
			ASSERT_NE(it.item, nullptr) << std::hex << s.key << " " << k;
			EXPECT_EQ(radix_tree_get_tags(&it), want) << std::hex << s.key << " " << k;
		}
	}
	EXPECT_EQ(keys(), (std::vector<uint64_t>{0x103, 0x200}));
}

// A node too big to search by address finds a held item through the last
// lookup's position; once an earlier entry has gone, the next item sits at
// that position under another slot.
TEST_F(tree, held_item_removed_after_its_neighbour_moved_it)
{
	for (uint64_t k = 0; k < 40; k++)
		add(k);
	radix_tree_it held = find(11);
	radix_tree_it before = find(10);
	ASSERT_EQ(rm(&before), 0);
	ASSERT_EQ(rm(&held), 0);
	std::vector<uint64_t> want;
	for (uint64_t k = 0; k < 40; k++)
		if (k != 10 && k != 11)
			want.push_back(k);
	EXPECT_EQ(keys(), want);
}

// A removal leaves a copy of a packed node's last entry past its end. Copies
// of iterators whose item went that way, by itself or after a look-ahead
// step, must never find it there, in a short list node or a bitmap one.
TEST_F(tree, removed_items_are_not_found_past_a_node_end)
{
	for (uint64_t n : {3u, 40u}) {
		SCOPED_TRACE(n);
		radix_tree_finit(&t);
		const uint64_t base = 0x7700;
		for (uint64_t k = 0; k < n; k++)
			add(base + k, 1);
		radix_tree_it last = find(base + n - 1), last_copy = last;
		radix_tree_it before_last = find(base + n - 2), ahead = before_last;
		next_it(&ahead);  // leaves the held hint at the last item, the trail before it
		ASSERT_NE(ahead.item, nullptr);
		radix_tree_it ahead_copy = ahead;
		ASSERT_EQ(rm(&before_last), 0);
		ASSERT_EQ(rm(&ahead), 0);
		for (radix_tree_it *gone : {&last, &last_copy, &ahead_copy}) {
			radix_tree_item same{gone->item->key};
			EXPECT_EQ(rm(gone), -ENOENT);
			EXPECT_EQ(radix_tree_set_tags(gone, 2), -ENOENT);
			EXPECT_EQ(radix_tree_get_tags(gone), 0);
			EXPECT_EQ(radix_tree_replace(gone, &same), -ENOENT);
			next_it(gone);
			EXPECT_EQ(gone->item, nullptr);
		}
		EXPECT_EQ(keys().size(), n - 2);
		EXPECT_EQ(t.tag_count[1], n - 2);
		EXPECT_EQ(kvo::radix::inspect(&t).fault, "");
	}
}

// Two to four items of a slot share a leaf in the node one level above
// where their keys part, but for keys that part at shift 8 (a node at shift
// 16 holds no leaf): a leaf above shift 8 tells its items apart by their
// key's byte there, so a key with an item's leaf byte but another key is
// absent, comes before or after that item by its whole key, and parts from
// it below; a fifth item or a collision of leaf bytes makes the node the
// leaf stood for, and three items left alone in it make a leaf again.
TEST_F(tree, leaves_sit_wherever_keys_part_but_at_shift_8)
{
	const uint64_t a = 1ull << 56, b = 2ull << 56;
	struct shape_case {
		const char *name;
		std::vector<uint64_t> keys;  // inserted in this order
		std::vector<uint64_t> gone;  // then removed
		uint64_t leaves, nodes;      // nodes count the leaves
		unsigned height;
	} cases[] = {
		{"parting at 48 under 56", {a, b, a + (1ull << 48)}, {}, 1, 2, 2},
		{"parting at 16 under 24", {1ull << 24, 2ull << 24, (1ull << 24) + (1ull << 16)}, {}, 1, 2, 2},
		{"parting at 8 under 16: a node", {1ull << 16, 2ull << 16, (1ull << 16) + (1ull << 8)}, {}, 0, 2, 2},
		{"parting at 0 under 16: chain, leaf", {1ull << 16, 2ull << 16, (1ull << 16) + 1}, {}, 1, 3, 3},
		{"four in a high leaf", {a, b, a + (1ull << 48), a + (2ull << 48), a + (3ull << 48)}, {}, 1, 2, 2},
		{"a fifth: the node at 48",
		 {a, b, a + (1ull << 48), a + (2ull << 48), a + (3ull << 48), a + (4ull << 48)},
		 {},
		 0,
		 2,
		 2},
		{"back to a leaf at three",
		 {a, b, a + (1ull << 48), a + (2ull << 48), a + (3ull << 48), a + (4ull << 48)},
		 {a + (2ull << 48), a + (4ull << 48)},
		 1,
		 2,
		 2},
		{"leaf bytes collide: node at 48, chain to a leaf at 8",
		 {a, b, a + (1ull << 48), a + (1ull << 48) + 1},
		 {},
		 1,
		 8,
		 8},
		{"one left: it folds into the slot", {a, b, a + (1ull << 48)}, {a}, 0, 1, 1},
	};
	for (const shape_case &c : cases) {
		SCOPED_TRACE(c.name);
		radix_tree_finit(&t);
		std::set<uint64_t> want;
		for (uint64_t k : c.keys) {
			add(k, uint8_t(k % 3));
			want.insert(k);
		}
		for (uint64_t k : c.gone) {
			radix_tree_it it = find(k);
			ASSERT_NE(it.item, nullptr);
			ASSERT_EQ(rm(&it), 0);
			want.erase(k);
		}
		kvo::radix::shape_report rep = kvo::radix::inspect(&t);
		ASSERT_EQ(rep.fault, "");
		EXPECT_EQ(rep.leaves, c.leaves);
		EXPECT_EQ(rep.nodes, c.nodes);
		EXPECT_EQ(rep.height, c.height);
		EXPECT_EQ(keys(), std::vector<uint64_t>(want.begin(), want.end()));
		// Keys beside each stored one: a byte below its leaf byte changed,
		// so the leaf byte matches but the key does not.
		for (uint64_t k : want) {
			for (uint64_t probe : {k + 1, k - 1, uint64_t(k + (1ull << 40))}) {
				if (want.count(probe))
					continue;
				EXPECT_EQ(find(probe).item, nullptr) << std::hex << probe;
				radix_tree_it it;
				init_empty_it(&t, &it);
				radix_tree_item p{probe};
				ASSERT_EQ(radix_tree_lookup(&t, &p, 0, &it), 0);
				next(probe, &it);
				auto after = want.upper_bound(probe);
				EXPECT_EQ(it.item ? it.item->key : 0, after == want.end() ? 0 : *after) << std::hex << probe;
			}
		}
	}
}

// A step leaves two hints, the item it started from and the one it found;
// a removal through either iterator, in either order, takes its own item,
// in a list node, a bitmap node and a leaf.
TEST_F(tree, removal_through_either_end_of_a_step_takes_its_own_item)
{
	struct layout {
		const char *name;
		uint64_t first, step, count;
		uint64_t list_nodes, bitmap_nodes, leaves;  // the shape it makes
	};
	// A leaf sits below a node at shift 8: a key in another slot comes first.
	for (const layout &l : {layout{"list", 0x500, 0x100, 6, 1, 0, 0}, layout{"bitmap", 0x500, 0x100, 40, 0, 1, 0},
				 layout{"leaf", 0x5500, 1, 3, 1, 0, 1}}) {
		for (bool stepped_first : {false, true}) {
			SCOPED_TRACE(std::string(l.name) + (stepped_first ? ", stepped first" : ", started first"));
			radix_tree_finit(&t);
			std::vector<uint64_t> want;
			if (l.leaves)
				add(0x9900);
			for (uint64_t j = 0; j < l.count; j++) {
				add(l.first + j * l.step, uint8_t(j & 3));
				want.push_back(l.first + j * l.step);
			}
			if (l.leaves)
				want.push_back(0x9900);
			kvo::radix::shape_report shape = kvo::radix::inspect(&t);
			ASSERT_EQ(shape.list_nodes, l.list_nodes);
			ASSERT_EQ(shape.bitmap_nodes, l.bitmap_nodes);
			ASSERT_EQ(shape.leaves, l.leaves);
			radix_tree_it from = find(l.first + l.step), to = from;
			next_it(&to);
			ASSERT_NE(to.item, nullptr);
			ASSERT_EQ(to.item->key, l.first + 2 * l.step);
			radix_tree_it *order[2] = {&from, &to};
			if (stepped_first)
				std::swap(order[0], order[1]);
			for (radix_tree_it *it : order) {
				uint64_t key = it->item->key;
				ASSERT_EQ(rm(it), 0);
				want.erase(std::find(want.begin(), want.end(), key));
				EXPECT_EQ(keys(), want);
			}
			EXPECT_EQ(kvo::radix::inspect(&t).fault, "");
		}
	}
}

TEST_F(tree, look_ahead_removal_visits_everything_once)
{
	for (uint64_t k = 0; k < 5000; k += 1 + k % 7)
		add(k * 977, uint8_t(k % 5));
	size_t before = keys().size();
	radix_tree_tags zero_one = filter_of({0, 1});
	size_t low = keys(&zero_one).size();
	for (const radix_tree_tags *f : {static_cast<const radix_tree_tags *>(&zero_one),
					 static_cast<const radix_tree_tags *>(nullptr)}) {
		radix_tree_it it, nxt;
		init_empty_it(&t, &it);
		radix_tree_next_tags(0, &it, f);
		nxt = it;
		next_it_tags(&nxt, f);
		size_t removed = 0;
		while (it.item) {
			ASSERT_EQ(rm(&it), 0);
			removed++;
			it = nxt;
			next_it_tags(&nxt, f);
		}
		EXPECT_EQ(removed, f ? low : before - low);
		if (f) {
			EXPECT_EQ(t.tag_count[0] + t.tag_count[1], 0u);
			EXPECT_EQ(keys().size(), before - low);
		}
	}
	EXPECT_EQ(t.dir_nodes, 0u);
}

TEST_F(tree, extreme_keys)
{
	add(UINT64_MAX, 1);
	add(0, 2);
	add(UINT64_MAX - 1);
	EXPECT_EQ(keys(), (std::vector<uint64_t>{0, UINT64_MAX - 1, UINT64_MAX}));
	radix_tree_it it = find(UINT64_MAX);
	ASSERT_NE(it.item, nullptr);
	next_it(&it);
	EXPECT_EQ(it.item, nullptr);
	EXPECT_EQ(find(0).item->key, 0u);
	radix_tree_it z = find(0);
	EXPECT_EQ(radix_tree_get_tags(&z), 2);
}

// The root sits where the keys part: growth adds levels on top down to it,
// removal drops them, and high bytes every key shares cost no level.
TEST_F(tree, height_and_node_count_follow_the_keys)
{
	struct step {
		bool insert;
		uint64_t key;
		unsigned height;
		uint64_t nodes;
	} steps[] = {
		{true, 1, 1, 1},            // one root at shift 0
		{true, 2, 1, 1},
		{true, 1ull << 40, 6, 6},   // levels 40 down to 8 over the old root
		{true, 3ull << 40, 6, 6},   // beside them in the top node
		{false, 1ull << 40, 6, 6},
		{false, 3ull << 40, 1, 1},  // back to the shift-0 root
		{false, 2, 1, 1},
		{true, 1ull << 63, 1, 1},   // a lone item needs no chain: both in a new root
		{false, 1, 1, 1},           // the lone item sinks to a shift-0 root
		{true, (1ull << 63) + 1, 1, 1},        // high bytes both keys share cost no level
		{true, (1ull << 63) + 0x10000, 3, 3},  // parts at shift 16: a chain at 8 to the old root
		{true, (1ull << 63) + 0x20000, 3, 3},
		{false, (1ull << 63) + 0x10000, 3, 3},
		{false, (1ull << 63) + 0x20000, 1, 1},  // the root hands the tree to its one child
		{false, (1ull << 63) + 1, 1, 1},
		{false, 1ull << 63, 0, 0},
	};
	for (auto &s : steps) {
		if (s.insert) {
			add(s.key);
		} else {
			radix_tree_it it = find(s.key);
			ASSERT_EQ(rm(&it), 0) << s.key;
		}
		kvo::radix::shape_report rep = kvo::radix::inspect(&t);
		ASSERT_EQ(rep.fault, "") << s.key;
		EXPECT_EQ(t.dir_nodes, s.nodes) << s.key;
		EXPECT_EQ(rep.nodes, s.nodes) << s.key;
		if (s.nodes) {
			EXPECT_EQ(rep.height, s.height) << s.key;
		}
	}
	EXPECT_EQ(radix_tree_memory(&t), 0u);
}

// A node with all 256 slots taken is reached without reading its header;
// filling and draining one must keep every path right.
TEST_F(tree, full_nodes_fill_and_drain)
{
	const uint64_t base = 0x12345600;
	for (uint64_t k = 0; k < 256; k++)
		add(base + k, uint8_t(k & 3));
	for (uint64_t k = 0; k < 256; k++)
		add((k << 8) + 0x4000001, 1);  // a full node of single items one level up
	EXPECT_EQ(kvo::radix::inspect(&t).fault, "");
	for (uint64_t k = 0; k < 256; k++)
		ASSERT_NE(find(base + k).item, nullptr) << k;
	EXPECT_EQ(find(base + 256).item, nullptr);
	for (uint64_t k = 0; k < 256; k += 3) {
		radix_tree_it it = find(base + k);
		ASSERT_EQ(rm(&it), 0);
		EXPECT_EQ(kvo::radix::inspect(&t).fault, "") << k;
	}
	for (uint64_t k = 0; k < 256; k++)
		EXPECT_EQ(find(base + k).item != nullptr, k % 3 != 0) << k;
}

// A full node with some slots emptied (it keeps its direct block) loses the
// last item of a class: the summary above it drops the class, whatever
// class, whichever slot the node's search looked at last, and however the
// class's items sat among child nodes and empty slots.
TEST_F(tree, summary_drops_the_class_whose_last_item_leaves_a_direct_node)
{
	const uint64_t base = 0x12340000;
	for (uint8_t lone : {0, 2, 3, 9}) {
		SCOPED_TRACE(int(lone));
		radix_tree_finit(&t);
		add(0x55000000, 1);  // a root above the full node
		for (uint64_t k = 0; k < 256; k++)
			add(base + (k << 8), 1);
		// Child nodes, each with one item of the class, so the node
		// counts the class in summaries before the last item goes.
		for (uint64_t k : {0x10u, 0x80u, 0xf0u})
			add(base + (k << 8) + 1, lone);
		radix_tree_tags f = filter_of({lone});
		ASSERT_EQ(keys(&f).size(), 3u);
		for (uint64_t k = 0x20; k < 0x60; k += 2) {
			radix_tree_it it = find(base + (k << 8));
			ASSERT_EQ(rm(&it), 0);
		}
		ASSERT_EQ(kvo::radix::inspect(&t).direct_nodes, 1u);
		for (uint64_t k : {0xf0u, 0x10u, 0x80u}) {
			radix_tree_it it = find(base + (k << 8) + 1);
			ASSERT_EQ(rm(&it), 0);
			EXPECT_EQ(kvo::radix::inspect(&t).fault, "") << k;
		}
		EXPECT_EQ(keys(&f), std::vector<uint64_t>{});
	}
}

// The same for a node of the bitmap form: the class's other carriers sit at
// its first entry, in the middle, at its last, as items and as leaves; the
// node holds a multiple of sixteen entries, one more or fewer, or fewer than
// sixteen in a block left from a drain at its top, past whose last entry
// the drained carriers' entries remain (those rows take their carriers
// from the node's ends, so that it keeps that block).
TEST_F(tree, summary_drops_the_class_whose_last_item_leaves_a_bitmap_node)
{
	const uint64_t base = 0x12340000;
	struct row {
		unsigned entries, drained_to;
		std::vector<unsigned> carriers;  // slots, in the order their class item goes
	};
	const row rows[] = {
		{40, 0, {0, 39, 20}},  {40, 0, {39, 0}},      {32, 0, {0, 31, 16, 15}},
		{33, 0, {0, 17, 32}},  {31, 0, {30, 1, 0}},   {17, 0, {16, 0}},
		{100, 0, {0, 2, 99}},  {40, 10, {13, 12, 9, 0}}, {40, 15, {14, 0, 15, 39}},
	};
	for (const row &r : rows) {
		for (uint8_t lone : {0, 3, 9}) {
			SCOPED_TRACE(testing::Message() << r.entries << " entries drained to " << r.drained_to
							<< ", class of " << int(lone));
			radix_tree_finit(&t);
			add(0x55000000, 1);  // a root above the node
			for (uint64_t k = 0; k < r.entries; k++)
				add(base + (k << 8), 1);
			// Even slots carry the class in a leaf's second item, odd
			// ones in their only item.
			std::vector<uint64_t> carrier_keys;
			for (unsigned k : r.carriers) {
				uint64_t key = base + (uint64_t(k) << 8);
				if (k % 2 == 0) {
					carrier_keys.push_back(key + 1);
					add(key + 1, lone);
				} else {
					carrier_keys.push_back(key);
					radix_tree_it it = find(key);
					ASSERT_EQ(radix_tree_set_tags(&it, lone), 0);
				}
			}
			// A drain from the top takes the carriers there with it; their
			// entries stay behind the node's last, where no search may look.
			const uint64_t kept_below = base + (uint64_t(r.drained_to) << 8);
			const uint64_t node_end = base + (uint64_t(r.entries) << 8);
			std::vector<uint64_t> stored = keys();
			for (auto key = stored.rbegin(); key != stored.rend(); ++key) {
				if (r.drained_to && *key >= kept_below && *key < node_end) {
					radix_tree_it it = find(*key);
					ASSERT_EQ(rm(&it), 0);
				}
			}
			if (r.drained_to)
				std::erase_if(carrier_keys, [&](uint64_t key) { return key >= kept_below; });
			kvo::radix::shape_report rep = kvo::radix::inspect(&t);
			ASSERT_EQ(rep.bitmap_nodes - rep.direct_nodes, 1u);
			ASSERT_EQ(rep.fault, "");
			radix_tree_tags f = filter_of({lone});
			ASSERT_EQ(keys(&f).size(), carrier_keys.size());
			for (uint64_t key : carrier_keys) {
				radix_tree_it it = find(key);
				ASSERT_EQ(rm(&it), 0);
				EXPECT_EQ(kvo::radix::inspect(&t).fault, "") << std::hex << key;
			}
			EXPECT_EQ(keys(&f), std::vector<uint64_t>{});
		}
	}
}

// A full direct node whose every entry carries one class counts 256 of it,
// one more than a byte holds: the class stays in the summary above until the
// node's last entry of it goes, through retagging and removals.
TEST_F(tree, full_node_of_one_class_keeps_it_until_its_last_entry)
{
	add(root_item, 2);
	for (uint64_t k = 0; k < 256; k++)
		add(node_key(k), 1);
	ASSERT_EQ(kvo::radix::inspect(&t).direct_nodes, 1u);
	radix_tree_tags f = filter_of({1});
	for (uint8_t tag : {2, 1}) {
		radix_tree_it it = find(node_key(7));
		ASSERT_EQ(radix_tree_set_tags(&it, tag), 0);
		ASSERT_EQ(kvo::radix::inspect(&t).fault, "");
	}
	std::vector<uint64_t> ks;
	for (uint64_t k = 0; k < 255; k++)
		ks.push_back(node_key(k));
	remove_each(ks);
	EXPECT_EQ(keys(&f), std::vector<uint64_t>{node_key(255)});
	radix_tree_it last = find(node_key(255));
	ASSERT_EQ(radix_tree_set_tags(&last, 2), 0);
	EXPECT_EQ(keys(&f), std::vector<uint64_t>{});
}

// Removals from a bitmap node leave holes, which lookups, steps and filters
// read as empty slots (a hole's byte would read as tag value 0), an
// insertion into a hole's slot fills, and an insertion elsewhere into a full
// block closes up in place; holes never reach the number of entries.
TEST_F(tree, bitmap_node_holes_read_as_empty_and_fill_again)
{
	auto key = node_key;
	add_node_below_root(64);
	ASSERT_EQ(kvo::radix::inspect(&t).bitmap_nodes, 1u);
	// A removal pass's first twenty, through an iterator one item ahead.
	radix_tree_it it, ahead;
	start_pass(&it, &ahead);
	for (uint64_t k = 0; k < 20; k++) {
		ASSERT_EQ(it.item->key, key(k));
		kvo::radix::shape_report rep = pass_step(&it, &ahead);
		ASSERT_EQ(rep.fault, "") << k;
		EXPECT_EQ(rep.holes, k + 1);
	}
	EXPECT_EQ(it.item->key, key(20));
	EXPECT_EQ(ahead.item->key, key(21));
	EXPECT_EQ(find(key(5)).item, nullptr);
	radix_tree_it from_hole;
	init_empty_it(&t, &from_hole);
	next(key(5), &from_hole);
	EXPECT_EQ(from_hole.item->key, key(20));
	radix_tree_tags zero = filter_of({0});
	std::vector<uint64_t> tag0;
	for (uint64_t k = 20; k < 64; k += 4)
		tag0.push_back(key(k));
	EXPECT_EQ(keys(&zero), tag0);
	uint64_t memory = radix_tree_memory(&t), nodes = t.dir_nodes;
	add(key(7), 3);
	EXPECT_EQ(kvo::radix::inspect(&t).holes, 19u);
	EXPECT_EQ(find(key(7)).item->key, key(7));
	add(key(100), 3);  // the block is full, so its holes close up
	kvo::radix::shape_report rep = kvo::radix::inspect(&t);
	EXPECT_EQ(rep.holes, 0u);
	EXPECT_EQ(rep.fault, "");
	EXPECT_EQ(radix_tree_memory(&t), memory);
	EXPECT_EQ(t.dir_nodes, nodes);
	EXPECT_EQ(ahead.item->key, key(21));
	next_it(&ahead);
	EXPECT_EQ(ahead.item->key, key(22)) << "the look-ahead iterator steps on after the close-up";
	std::vector<uint64_t> left = keys();
	left.erase(std::find(left.begin(), left.end(), root_item));
	ASSERT_NO_FATAL_FAILURE(remove_each(left));
	EXPECT_EQ(keys(), std::vector<uint64_t>{root_item});
}

// A pass in key order over a node an earlier pass left holes in: once its
// holes are as many as the entries they close up, and those the pass
// leaves after that all come first and stay.
TEST_F(tree, holes_an_earlier_pass_left_close_up_once_as_many_as_the_entries)
{
	auto key = node_key;
	add_node_below_root(64);
	std::vector<uint64_t> want;
	for (uint64_t k = 0; k < 64; k++) {
		if (k >= 32 && k % 4 == 1) {
			radix_tree_it x = find(key(k));
			ASSERT_EQ(rm(&x), 0);
		} else {
			want.push_back(key(k));
		}
	}
	ASSERT_EQ(kvo::radix::inspect(&t).holes, 8u);
	const uint64_t scattered = 8, first = 24;  // all close up at the 24th removal
	radix_tree_it it, ahead;
	start_pass(&it, &ahead);
	for (uint64_t k = 0; k < 40; k++) {
		ASSERT_EQ(it.item->key, want[k]);
		kvo::radix::shape_report rep = pass_step(&it, &ahead);
		ASSERT_EQ(rep.fault, "") << k;
		EXPECT_EQ(rep.holes, k + 1 < first ? k + 1 + scattered : k + 1 - first) << k;
		EXPECT_EQ(rep.bitmap_nodes, 1u) << k;
	}
	want.erase(want.begin(), want.begin() + 40);
	EXPECT_EQ(it.item->key, want.front());
	EXPECT_EQ(ahead.item->key, want[1]);
	want.push_back(root_item);
	EXPECT_EQ(keys(), want);
	ASSERT_NO_FATAL_FAILURE(remove_each(want));
	EXPECT_EQ(t.dir_nodes, 0u);
}

// Holes that all come first, as a removal pass in key order leaves them,
// stay past as many as the entries. What would leave one after an entry
// closes them up first: an insertion among them, a removal after the first
// entry, and the last entry but one leaving (a lone entry is its node's
// first, which the fold reads).
TEST_F(tree, holes_that_all_come_first_stay_until_the_node_changes_otherwise)
{
	auto key = node_key;
	enum class then { insert_among_them, remove_after_first, drain_to_one };
	for (then what : {then::insert_among_them, then::remove_after_first, then::drain_to_one}) {
		SCOPED_TRACE(int(what));
		const uint64_t n = what == then::drain_to_one ? 20 : 64;
		add_node_below_root(n);
		if (what == then::drain_to_one)
			add(key(n - 1) + 1, 2);  // the last slot holds a leaf, which never folds
		ASSERT_EQ(kvo::radix::inspect(&t).bitmap_nodes, 1u);
		const uint64_t drained = what == then::drain_to_one ? n - 1 : 40;
		radix_tree_it it, ahead;
		start_pass(&it, &ahead);
		for (uint64_t k = 0; k < drained; k++) {
			ASSERT_EQ(it.item->key, key(k));
			kvo::radix::shape_report rep = pass_step(&it, &ahead);
			ASSERT_EQ(rep.fault, "") << k;
			EXPECT_EQ(rep.holes, k + 1 < n - 1 ? k + 1 : 0) << k;
		}
		EXPECT_EQ(it.item->key, key(drained));
		EXPECT_EQ(find(key(drained / 2)).item, nullptr);
		radix_tree_it from_hole;
		init_empty_it(&t, &from_hole);
		next(key(drained / 2), &from_hole);
		EXPECT_EQ(from_hole.item->key, key(drained));
		std::vector<uint64_t> want;
		for (uint64_t k = drained; k < n; k++)
			want.push_back(key(k));
		if (what == then::drain_to_one)
			want.push_back(key(n - 1) + 1);
		want.push_back(root_item);
		EXPECT_EQ(keys(), want);
		if (what == then::insert_among_them) {
			add(key(7), 3);
			want.insert(want.begin(), key(7));
		} else if (what == then::remove_after_first) {
			radix_tree_it x = find(key(50));
			ASSERT_EQ(rm(&x), 0);
			want.erase(std::find(want.begin(), want.end(), key(50)));
		}
		kvo::radix::shape_report rep = kvo::radix::inspect(&t);
		EXPECT_EQ(rep.holes, 0u);
		EXPECT_EQ(rep.fault, "");
		EXPECT_EQ(keys(), want);
		EXPECT_EQ(it.item->key, key(drained)) << "the held item stays where the close-up moved it";
		EXPECT_EQ(ahead.item->key, what == then::drain_to_one ? key(n - 1) + 1 : key(drained + 1));
		next_it(&it);
		EXPECT_EQ(it.item->key, *(std::find(want.begin(), want.end(), key(drained)) + 1));
		ASSERT_NO_FATAL_FAILURE(remove_each(want));
		EXPECT_EQ(t.dir_nodes, 0u);
	}
}

// A node emptied from one end, as a pass in key order empties it, keeps its
// block until a 64th full; a removal elsewhere in it makes up the shrink it
// skipped.
TEST_F(tree, node_emptied_from_an_end_keeps_its_block_until_a_64th_full)
{
	const uint64_t base = 0x5500;
	for (bool from_top : {false, true}) {
		for (uint64_t k = 0; k < 256; k++)
			add(base + k);
		auto end_key = [&] { return from_top ? keys().back() : keys().front(); };
		while (keys().size() > 20) {
			radix_tree_it it = find(end_key());
			ASSERT_EQ(rm(&it), 0);
		}
		kvo::radix::shape_report rep = kvo::radix::inspect(&t);
		EXPECT_EQ(rep.direct_nodes, 1u) << from_top;
		EXPECT_EQ(rep.fault, "");
		radix_tree_it it = find(keys()[10]);  // one in the middle
		ASSERT_EQ(rm(&it), 0);
		rep = kvo::radix::inspect(&t);
		EXPECT_EQ(rep.direct_nodes, 0u) << from_top;
		EXPECT_EQ(rep.fault, "");
		for (uint64_t k : keys()) {
			radix_tree_it left = find(k);
			ASSERT_EQ(rm(&left), 0);
		}
		EXPECT_EQ(t.dir_nodes, 0u);
	}
	for (uint64_t k = 0; k < 256; k++)
		add(base + k);
	for (uint64_t k = 0; k < 252; k++) {
		radix_tree_it it = find(base + k);
		ASSERT_EQ(rm(&it), 0);
	}
	EXPECT_EQ(kvo::radix::inspect(&t).direct_nodes, 1u) << "four left: kept";
	radix_tree_it it = find(base + 252);
	ASSERT_EQ(rm(&it), 0);
	kvo::radix::shape_report rep = kvo::radix::inspect(&t);
	EXPECT_EQ(rep.direct_nodes, 0u) << "three left: shrunk";
	EXPECT_EQ(rep.fault, "");
}

// A node drained from an end, with the room a pass leaves it, folds from
// its last items without a leaf on the way; a removal elsewhere in it
// still turns its last items into one.
TEST_F(tree, node_drained_from_an_end_makes_no_leaf_for_its_last_items)
{
	const uint64_t base = 0x5500, other = 0x9900;  // the root at shift 8 holds both
	add(other);
	for (bool from_top : {false, true}) {
		for (bool middle : {false, true}) {
			for (uint64_t k = 0; k < 40; k++)
				add(base + k);
			auto drained = [&] { return keys().size() - 1; };
			while (drained() > (middle ? 3 : 0)) {
				std::vector<uint64_t> ks = keys();
				radix_tree_it it = find(from_top ? ks[ks.size() - 2] : ks.front());
				ASSERT_EQ(rm(&it), 0);
				kvo::radix::shape_report rep = kvo::radix::inspect(&t);
				ASSERT_EQ(rep.fault, "") << from_top << " " << drained();
				EXPECT_EQ(rep.leaves, 0u) << from_top << " " << drained();
			}
			if (!middle)
				continue;
			radix_tree_it it = find(keys()[1]);
			ASSERT_EQ(rm(&it), 0);
			kvo::radix::shape_report rep = kvo::radix::inspect(&t);
			ASSERT_EQ(rep.fault, "") << from_top;
			EXPECT_EQ(rep.leaves, 1u) << from_top;
			std::vector<uint64_t> left = keys();
			left.erase(std::find(left.begin(), left.end(), other));
			ASSERT_NO_FATAL_FAILURE(remove_each(left));
		}
	}
	EXPECT_EQ(keys(), std::vector<uint64_t>{other});
}

TEST_F(tree, iterate_visits_in_key_order)
{
	std::vector<uint64_t> want;
	for (uint64_t k = 1; k < (1ull << 62); k = k * 3 + 1) {
		add(k);
		want.push_back(k);
	}
	std::vector<uint64_t> got;
	radix_tree_iterate(
		&t, [](radix_tree *, radix_tree_item *item, void *arg) {
			static_cast<std::vector<uint64_t> *>(arg)->push_back(item->key);
		},
		&got);
	EXPECT_EQ(got, want);
}

// The caller's storage may hold anything before init: init alone makes it
// an empty tree, and says so.
TEST(tree_init, empties_whatever_the_storage_held)
{
	radix_tree t;
	std::memset(&t, 0xa5, sizeof(t));
	ASSERT_EQ(radix_tree_init(&t), 0);
	EXPECT_EQ(t.dir_nodes, 0u);
	EXPECT_EQ(radix_tree_memory(&t), 0u);
	for (uint64_t c : t.tag_count)
		EXPECT_EQ(c, 0u);
	radix_tree_item x{42};
	radix_tree_it it;
	EXPECT_EQ(radix_tree_lookup(&t, &x, 0, &it), 0);
	EXPECT_EQ(it.item, nullptr);
	EXPECT_EQ(radix_tree_lookup(&t, &x, 1, &it), 0);
	EXPECT_EQ(it.item, &x);
	EXPECT_EQ(kvo::radix::inspect(&t).fault, "");
	radix_tree_finit(&t);
	EXPECT_EQ(radix_tree_init(nullptr), -EINVAL);
}

TEST_F(tree, bad_arguments)
{
	radix_tree_it it;
	radix_tree_item x{1};
	EXPECT_EQ(radix_tree_lookup(nullptr, &x, 1, &it), -EINVAL);
	EXPECT_EQ(radix_tree_lookup(&t, nullptr, 1, &it), -EINVAL);
	EXPECT_EQ(it.item, nullptr);
	EXPECT_EQ(radix_tree_next_tags(0, nullptr, nullptr), -EINVAL);
	EXPECT_EQ(t.dir_nodes, 0u);
}

// Each shape of insertion needs its own allocations: a first root, a bigger
// node, a chain down to where two keys part, new levels on top. Refusing any
// one of them must leave the tree exactly as it was.
TEST(tree_memory, refused_allocation_leaves_the_tree_unchanged)
{
	struct scenario {
		const char *name;
		std::vector<uint64_t> before;
		uint64_t key;
	} scenarios[] = {
		{"first root", {}, 77},
		{"bigger node", {1, 2, 3, 4}, 5},
		{"chain down to a leaf", {0x10000, 0x20000}, 0x10001},
		{"chain down to where keys part", {0x1000000, 0x2000000}, 0x1000100},
		{"leaf", {0x100, 0x200}, 0x101},
		{"wider leaf", {0x100, 0x101, 0x200}, 0x102},
		{"full leaf's node", {0x100, 0x101, 0x102, 0x103, 0x200}, 0x1ff},
		{"new levels", {1, 2}, 1ull << 50},
		{"deep chain", {1ull << 60, 2ull << 60}, (1ull << 60) + 1},
		{"lone item's new root", {0x1000000}, 0x2000001},
		{"leaf above shift 8", {1ull << 56, 2ull << 56}, (1ull << 56) + (1ull << 48)},
		{"high leaf's node",
		 {1ull << 56, 2ull << 56, (1ull << 56) + (1ull << 48), (1ull << 56) + (2ull << 48),
		  (1ull << 56) + (3ull << 48)},
		 (1ull << 56) + (4ull << 48)},
		{"leaf bytes collide", {1ull << 56, 2ull << 56, (1ull << 56) + (1ull << 48)}, (1ull << 56) + (1ull << 48) + 1},
		{"leaf bytes collide at shift 16",
		 {1ull << 32, 2ull << 32, (1ull << 32) + (1ull << 16)},
		 (1ull << 32) + (1ull << 16) + (1ull << 8)},
	};
	for (auto &s : scenarios) {
		for (uint64_t nth = 1;; nth++) {
			tree_model::harness h;
			for (uint64_t k : s.before)
				ASSERT_EQ(h.insert(k), "");
			uint64_t nodes = h.tree().dir_nodes, bytes = radix_tree_memory(&h.tree());
			radix_tree_item x{s.key};
			radix_tree_it it;
			uint64_t granted = kvo::radix_alloc::granted();
			kvo::radix_alloc::fail_nth(nth);
			int r = radix_tree_lookup(&h.tree(), &x, 1, &it);
			kvo::radix_alloc::fail_nth(0);
			if (r == 0) {
				// nth lies beyond what the insertion needed: all were shown.
				EXPECT_GT(nth, 1u) << s.name;
				EXPECT_EQ(kvo::radix_alloc::granted() - granted, nth - 1) << s.name;
				radix_tree_rm(&it);
				break;
			}
			ASSERT_EQ(r, -ENOMEM) << s.name;
			EXPECT_EQ(it.item, nullptr) << s.name;
			EXPECT_EQ(radix_tree_set_tags(&it, 1), -ENOENT) << s.name;
			EXPECT_EQ(h.tree().dir_nodes, nodes) << s.name;
			EXPECT_EQ(radix_tree_memory(&h.tree()), bytes) << s.name;
			EXPECT_EQ(h.check(), "") << s.name << " nth " << nth;
			EXPECT_EQ(h.tree().tag_count[0], s.before.size()) << s.name;
		}
	}
}

// A node at shift 0 that drops to three items, other than from an end with
// room to spare, moves back into a leaf, and a root left with a lone leaf
// goes down to shift 0 with its items: both are savings, so without memory
// the tree keeps its node (or its leaf) and stays whole, and the next
// removal with memory makes the move.
TEST(tree_memory, removal_without_memory_keeps_the_node_or_leaf_it_had)
{
	tree_model::harness h;
	for (uint64_t k : {0x100, 0x101, 0x102, 0x103, 0x104, 0x200})
		ASSERT_EQ(h.insert(k), "");
	kvo::radix_alloc::fail_nth(1);
	ASSERT_EQ(h.remove(0x104), "");
	ASSERT_EQ(h.remove(0x103), "");
	kvo::radix_alloc::fail_nth(0);
	EXPECT_EQ(h.check(), "");
	EXPECT_EQ(kvo::radix::inspect(&h.tree()).leaves, 0u);
	ASSERT_EQ(h.remove(0x101), "");  // memory again: two items, a leaf of room 2
	kvo::radix::shape_report rep = kvo::radix::inspect(&h.tree());
	EXPECT_EQ(rep.leaves, 1u);
	EXPECT_EQ(rep.nodes, 2u);
	ASSERT_EQ(h.insert(0x1ff), "");
	ASSERT_EQ(h.remove(0x200), "");  // the root's lone leaf goes down
	EXPECT_EQ(h.check(), "");
	rep = kvo::radix::inspect(&h.tree());
	EXPECT_EQ(rep.leaves, 0u);
	EXPECT_EQ(rep.nodes, 1u);
	EXPECT_EQ(rep.height, 1u);
	EXPECT_EQ(h.finish(), "");
}

// Shrinking a node is only a saving: when no memory is to be had, the node
// keeps its room and form. A full node kept direct that way down to a few
// entries, even to its last, still works, and moves straight to a short
// list once memory comes back.
TEST_F(tree, node_kept_direct_without_memory_down_to_its_last_entries)
{
	const uint64_t base = 0x7700;
	for (uint64_t k = 0; k < 256; k++)
		add(base + k, uint8_t(k % 5));
	auto remove_refused_trim = [&](uint64_t key) {
		radix_tree_it it = find(key);
		ASSERT_NE(it.item, nullptr);
		kvo::radix_alloc::fail_nth(1);
		EXPECT_EQ(rm(&it), 0);
		kvo::radix_alloc::fail_nth(0);
	};
	for (uint64_t k = 0; k < 246; k++)
		remove_refused_trim(base + (k * 7 + 5) % 256);
	EXPECT_EQ(kvo::radix::inspect(&t).direct_nodes, 1u);
	std::vector<uint64_t> left = keys();
	ASSERT_EQ(left.size(), 10u);
	radix_tree_it it = find(left[4]);
	ASSERT_EQ(rm(&it), 0);  // memory again: the trim takes it to a list
	kvo::radix::shape_report rep = kvo::radix::inspect(&t);
	EXPECT_EQ(rep.direct_nodes, 0u);
	EXPECT_EQ(rep.list_nodes, 1u);
	EXPECT_EQ(keys().size(), 9u);
}

// Tagging the item just inserted takes class 0 off exactly the summaries the
// insertion raised; a replacement in between leaves the new item to the
// general path, with the summaries still exact.
TEST_F(tree, tagging_a_fresh_item_keeps_summaries_exact)
{
	for (uint64_t k = 0; k < 40; k++)
		add(0x30000 + k * 300, 2);  // no class 0 anywhere
	for (bool replaced : {false, true}) {
		items.push_back({uint64_t(0x30000 + 7 * 300 + (replaced ? 2 : 1))});  // beside an item: a leaf
		radix_tree_it it;
		ASSERT_EQ(radix_tree_lookup(&t, &items.back(), 1, &it), 0);
		if (replaced) {
			items.push_back(items.back());
			ASSERT_EQ(radix_tree_replace(&it, &items.back()), 0);
			EXPECT_EQ(kvo::radix::inspect(&t).fault, "");
		}
		ASSERT_EQ(radix_tree_set_tags(&it, 3), 0);
		EXPECT_EQ(kvo::radix::inspect(&t).fault, "");
		radix_tree_tags zero = filter_of({0});
		EXPECT_TRUE(keys(&zero).empty());
	}
}

TEST_F(tree, lone_item_of_a_node_kept_direct_takes_a_new_root)
{
	const uint64_t base = 0x7700;
	for (uint64_t k = 0; k < 256; k++)
		add(base + k);
	for (uint64_t k = 0; k < 255; k++) {
		radix_tree_it it = find(base + k);
		kvo::radix_alloc::fail_nth(1);
		ASSERT_EQ(rm(&it), 0);
		kvo::radix_alloc::fail_nth(0);
	}
	EXPECT_EQ(kvo::radix::inspect(&t).direct_nodes, 1u);
	add(0x10000000);  // outside the root's span: a new root above both
	EXPECT_EQ(keys(), (std::vector<uint64_t>{base + 255, 0x10000000}));
}

// The calls that only read a tree may run at once from several threads: each
// sees every item in order with its tag, though the others keep moving the
// tree's hints under it (the tsan build checks the rest).
TEST_F(tree, readers_run_at_once)
{
	constexpr unsigned kItems = 3000, kTags = 3;
	// Outlives the test body: the fixture inspects the tree after it.
	std::deque<radix_tree_item> &own = items;
	for (unsigned i = 0; i < kItems; i++) {
		// Two or three keys a slot of 256: leaves, and items of their own.
		own.push_back({0x40000 + uint64_t(i) * 97});
		radix_tree_it it;
		ASSERT_EQ(radix_tree_lookup(&t, &own[i], 1, &it), 0);
		ASSERT_EQ(radix_tree_set_tags(&it, uint8_t(i % kTags)), 0);
	}
	auto reader = [&](unsigned seed, std::string *fault) {
		auto fail = [&](const char *what, uint64_t n) {
			if (fault->empty())
				*fault = std::string(what) + " at " + std::to_string(n);
		};
		radix_tree_tags f = filter_of({uint8_t(seed % kTags)});
		for (unsigned round = 0; round < 20 && fault->empty(); round++) {
			radix_tree_it it;
			init_empty_it(&t, &it);
			unsigned n = 0;
			for (next(0, &it); it.item && n < kItems; next_it(&it), n++)
				if (it.item != &own[n])
					fail("walk", n);
			if (it.item || n != kItems)
				fail("walk's end", n);
			init_empty_it(&t, &it);
			n = seed % kTags;
			for (radix_tree_next_tags(0, &it, &f); it.item && n < kItems; next_it_tags(&it, &f), n += kTags)
				if (it.item != &own[n] || radix_tree_get_tags(&it) != n % kTags)
					fail("filtered walk", n);
			if (it.item || n < kItems)
				fail("filtered walk's end", n);
			for (unsigned i = (seed + round) % 5; i < kItems; i += 5) {
				radix_tree_item probe{own[i].key + (i & 1)};  // odd ones miss
				radix_tree_lookup(&t, &probe, 0, &it);
				if (it.item != ((i & 1) ? nullptr : &own[i]) ||
				    ((i & 1) == 0 && radix_tree_get_tags(&it) != i % kTags))
					fail("lookup", i);
			}
		}
	};
	std::string faults[3];
	std::vector<std::thread> threads;
	for (unsigned s = 0; s < 3; s++)
		threads.emplace_back(reader, s, &faults[s]);
	for (std::thread &th : threads)
		th.join();
	for (const std::string &f : faults)
		EXPECT_EQ(f, "");
}

}  // namespace
