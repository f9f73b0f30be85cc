// The radix tree: operations over the nodes of radix_tree_node.h.
//
// Every operation keeps the node invariants tabled in radix_tree_node.h.
// Two of them shape the tree: the root sits at the highest level where the
// stored keys differ, carrying the key bits above its span as its prefix, so
// keys that share their high bytes (a base plus a small index, consecutive
// keys) pay no levels for them; and every node but the root has at least two
// items below it, so a slot with a single item below it holds the item.
// A slot's two to four items share a leaf rather than a node one level
// below (but in nodes at shift 16); a position (radix_tree_node.h) names such
// an item by its node, the leaf's position there and its index in the leaf.
// The stamp changes whenever a node is freed or moved, so an iterator may
// trust its cached node only while its stamp still matches.
#include <cerrno>
#include <cstring>

#include "export.h"
#include "radix_tree.h"
#include "node_alloc.h"
#include "radix_tree_node.h"

namespace {

using namespace kvo::radix;

// Nodes above shift 0 need the low key bytes; a root that sank to shift 0
// keeps them (has_low), as the resized copy of such a root does.
KVO_RADIX_ASIDE node *new_node(radix_tree *t, unsigned cap, unsigned shift, bool has_low = false)
{
	has_low = has_low || shift > 0;
	void *p = kvo::radix_alloc::allocate(node_bytes(cap, has_low));
	if (!p)
		return nullptr;
	node *n = static_cast<node *>(p);
	// A direct node's empty slots are entry 0 with byte 0.
	std::memset(n, 0, cap == kSlots ? node_bytes(cap, false) : header_bytes(cap));
	n->cap_m1 = uint8_t(cap - 1);
	n->shift = uint8_t(shift);
	n->has_low = has_low;
	t->dir_nodes++;
	set_memory(t, memory_of(t) + node_bytes(cap, has_low));
	return n;
}

// Every change of a hint after a move goes through here: for each hint at
// node n, moved(h) sets h to the position the hint now names and answers
// true, or answers false when the hint stays.
template <class Moved>
inline void move_hints_in(radix_tree *t, const node *n, Moved moved)
{
	constexpr unsigned kHintWords[] = {kHeldWord, kTrailWord};
	for (unsigned w : kHintWords) {
		// The node first, from the word itself: most moves touch no hint.
		uintptr_t word = hint_word(t, w);
		if (hint_node(word) != n)
			continue;
		if (position h = decode_hint(word); moved(h))
			store_hint(t, w, h);
	}
}

KVO_RADIX_ASIDE void free_node(radix_tree *t, node *n)
{
	// A hint names live nodes only (radix_tree_node.h).
	move_hints_in(t, n, [](position &h) { return h = {}, true; });
	t->dir_nodes--;
	set_memory(t, memory_of(t) - node_bytes(cap_of(n), n->has_low));
	kvo::radix_alloc::release(n);
}

// Puts page pg, which has a free cell, first on its room's list of such
// pages.
void link_page(radix_tree *t, leaf_page *pg)
{
	pg->prev = nullptr;
	pg->next = pages_of(t, pg->room);
	if (pg->next)
		pg->next->prev = pg;
	set_pages(t, pg->room, pg);
}

// Takes page pg off its room's list.
void unlink_page(radix_tree *t, leaf_page *pg)
{
	if (pg->prev)
		pg->prev->next = pg->next;
	else
		set_pages(t, pg->room, pg->next);
	if (pg->next)
		pg->next->prev = pg->prev;
}

// A new page of the given room, every cell free, first on its room's list;
// null when memory runs out.
KVO_RADIX_ASIDE leaf_page *new_page(radix_tree *t, unsigned room)
{
	void *p = kvo::radix_alloc::allocate_aligned(kLeafPage);
	if (!p)
		return nullptr;
	leaf_page *pg = static_cast<leaf_page *>(p);
	char *cells = static_cast<char *>(p) + kPageHeader;
	size_t step = cell_bytes(room);
	unsigned n = cells_per_page(room);
	for (unsigned i = 0; i + 1 < n; i++)
		*reinterpret_cast<void **>(cells + i * step) = cells + (i + 1) * step;
	*reinterpret_cast<void **>(cells + (n - 1) * step) = nullptr;
	pg->free = cells;
	pg->used = 0;
	pg->room = uint8_t(room);
	link_page(t, pg);
	set_memory(t, memory_of(t) + kLeafPage);
	return pg;
}

// A leaf of the given room, its items null; 0 when memory runs out. A leaf
// counts as a node: dir_nodes counts every node and leaf the tree holds.
uintptr_t new_leaf(radix_tree *t, unsigned room)
{
	leaf_page *pg = pages_of(t, room);
	if (!pg && !(pg = new_page(t, room)))
		return 0;
	void *cell = pg->free;
	pg->free = *static_cast<void **>(cell);
	pg->used++;
	if (!pg->free)
		unlink_page(t, pg);
	std::memset(cell, 0, leaf_bytes(room));
	t->dir_nodes++;
	return leaf_entry(cell, room);
}

// Hints name the node that holds a leaf, never the leaf, so none is
// forgotten here. A page goes back to the heap with its last leaf.
KVO_RADIX_ASIDE void free_leaf(radix_tree *t, uintptr_t e)
{
	leaf_ref l(e);
	leaf_page *pg = page_of(l.item);
	t->dir_nodes--;
	bool was_full = !pg->free;
	if (--pg->used == 0) {
		if (!was_full)
			unlink_page(t, pg);
		set_memory(t, memory_of(t) - kLeafPage);
		kvo::radix_alloc::release(pg);
		return;
	}
	*reinterpret_cast<void **>(l.item) = pg->free;
	pg->free = l.item;
	if (was_full)
		link_page(t, pg);
}

// The entry at position pos of n now sits at position to of m: hints at it
// (or at an item of its leaf) follow it.
void move_hints(radix_tree *t, node *n, unsigned pos, node *m, unsigned to)
{
	move_hints_in(t, n, [&](position &h) { return h.pos == pos && (h = {m, to, h.sub}, true); });
}

// The item at from, in or out of a leaf, now sits at to: hints at it follow.
void move_item_hints(radix_tree *t, const position &from, const position &to)
{
	move_hints_in(t, from.n, [&](position &h) { return h.pos == from.pos && h.sub == from.sub && (h = to, true); });
}

// Position of child's entry in its parent.
unsigned pos_in_parent(const node *child)
{
	const node *p = child->parent;
	return pos_of_slot(p, slot_of(p, child->prefix));
}

// Points whatever referred to old (its parent's entry or the tree's root)
// at m instead.
KVO_RADIX_ASIDE void relink(radix_tree *t, node *old, node *m)
{
	if (!old->parent)
		set_root(t, m);
	else
		entries(old->parent)[pos_in_parent(old)] = from_node(m);
}

// Entries to move below which a plain loop is used.
constexpr unsigned kShortMove = 8;

// Shifts the len entries from position pos on, with their bytes and low key
// bytes, one place up (Up) to open position pos, or one place down onto pos.
template <bool Up>
inline void shift_entries(node *n, unsigned pos, unsigned len)
{
	uintptr_t *es = entries(n) + pos;
	uint8_t *bs = bytes(n) + pos;
	uint8_t *ls = lows(n) + pos;
	bool low = n->has_low;
	constexpr int to = Up ? 1 : 0, from = Up ? 0 : 1;
	if (len > kShortMove) {
		std::memmove(es + to, es + from, len * sizeof(uintptr_t));
		std::memmove(bs + to, bs + from, len);
		if (low)
			std::memmove(ls + to, ls + from, len);
		return;
	}
	// One loop over all three arrays beats three library calls here; it
	// runs from the far end when moving up.
	for (unsigned k = 0; k < len; k++) {
		// Hides the count from the compiler, which would otherwise check
		// the three arrays for overlap (some eighty instructions, more
		// than the loop) and then make the loop the three library calls
		// it is here to avoid.
		__asm__("" : "+r"(k));
		unsigned i = Up ? len - 1 - k : k;
		es[i + to] = es[i + from];
		bs[i + to] = bs[i + from];
		if (low)
			ls[i + to] = ls[i + from];
	}
}

// Stores an entry in slot idx, which is empty or a hole; n has room for it
// (room_for). Returns its position.
unsigned insert_at(node *n, unsigned idx, uintptr_t e, uint8_t b, uint8_t low)
{
	unsigned pos = idx;
	if (is_direct(n)) {
		n->bitmap[idx >> 6] |= uint64_t(1) << (idx & 63);
	} else {
		bool hole = n->holes && bitmap_test(n, idx);
		pos = pos_of_slot(n, idx);
		if (hole) {
			n->holes--;
		} else {
			shift_entries<true>(n, pos, end_pos(n) - pos);
			packed_mark(n, idx, pos);
		}
	}
	entries(n)[pos] = e;
	bytes(n)[pos] = b;
	if (n->has_low)
		lows(n)[pos] = low;
	n->count++;
	recount(n, 0, entry_classes(e, b));
	return pos;
}

// Whether every hole of bitmap node n comes before its first entry: a read
// of as many entries as there are holes, with no branch on them.
inline bool holes_lead(node *n)
{
	const uintptr_t *es = entries(n);
	uintptr_t before_first = 0;
	for (unsigned p = 0; p < n->holes; p++)
		before_first |= es[p];
	return !before_first;
}

// Closes up holes that all come first, as a removal pass in key order
// leaves them: the entries move down as one block, and the bits below the
// first entry's slot go.
KVO_RADIX_ASIDE void compact_front(radix_tree *t, node *n)
{
	unsigned gone = n->holes, c = n->count;
	unsigned first = bitmap_slot_at(n, gone);
	for (unsigned w = 0; w < first / 64; w++)
		n->bitmap[w] = 0;
	n->bitmap[first / 64] &= ~((uint64_t(1) << (first % 64)) - 1);
	count_before(n);
	std::memmove(entries(n), entries(n) + gone, c * sizeof(uintptr_t));
	std::memmove(bytes(n), bytes(n) + gone, c);
	if (n->has_low)
		std::memmove(lows(n), lows(n) + gone, c);
	n->holes = 0;
	// A hint at a hole goes where the next entry lands, as a search from
	// there would.
	move_hints_in(t, n, [&](position &h) {
		unsigned to = h.pos >= gone ? h.pos - gone : 0;
		return to != h.pos && h.pos < gone + c && (h.pos = to, true);
	});
}

// Moves the entries of bitmap node n down over its holes, some of which lie
// among them (not all first), in place; hints at them follow.
KVO_RADIX_ASIDE void compact_mixed(radix_tree *t, node *n)
{
	uintptr_t *es = entries(n);
	uint8_t *bs = bytes(n);
	uint8_t *ls = lows(n);
	bool low = n->has_low;
	// The hints' new positions come out of the same loop.
	constexpr unsigned kUnhinted = kSlots;
	unsigned was[2] = {kUnhinted, kUnhinted}, now[2], hinted = 0;
	move_hints_in(t, n, [&](position &h) { return was[hinted++] = h.pos, false; });
	now[0] = was[0];
	now[1] = was[1];
	// No branch on whether a position holds a hole either: among holes left
	// at random it missed about once for every two entries moved.
	unsigned pos = 0, to = 0;
	for (unsigned w = 0; w < 4; w++) {
		uint64_t kept = 0;
		for (uint64_t b = n->bitmap[w]; b; b &= b - 1, pos++) {
			uintptr_t e = es[pos];
			uint64_t live = e != 0;
			now[0] = pos == was[0] ? to : now[0];
			now[1] = pos == was[1] ? to : now[1];
			// A hole is copied too, onto the position the next entry takes.
			es[to] = e;
			bs[to] = bs[pos];
			if (low)
				ls[to] = ls[pos];
			kept |= b & (~b + 1) & -live;
			to += unsigned(live);
		}
		n->bitmap[w] = kept;
		if (w == 1 || w == 2)
			n->before[w - 1] = uint8_t(to);
	}
	n->holes = 0;
	if (hinted)
		move_hints_in(t, n, [&](position &h) {
			unsigned k = h.pos == was[0] ? 0 : h.pos == was[1] ? 1 : 2;
			return k < 2 && h.pos != now[k] && (h.pos = now[k], true);
		});
}

// Moves the entries of bitmap node n down over its holes, in place. Holes
// left at random among the entries need compact_mixed's loop, but a pass in
// key order puts the rest of them first.
KVO_RADIX_ASIDE void compact(radix_tree *t, node *n)
{
	if (holes_lead(n))
		compact_front(t, n);
	else
		compact_mixed(t, n);
}

// Takes the last position of bitmap node n out of its bitmap.
void drop_last(node *n)
{
	unsigned w = 3;
	while (!n->bitmap[w])
		w--;
	packed_unmark(n, w * 64 + 63 - unsigned(__builtin_clzll(n->bitmap[w])), 0);
}

// Removes the entry at position pos of a direct node: its slot's bit, its
// entry and its byte, nothing moves.
inline void direct_remove(node *n, unsigned pos)
{
	uintptr_t &e = direct_entries(n)[pos];
	uint8_t &b = direct_bytes(n)[pos];
	n->counts -= kClassSpreads.of[entry_classes(e, b)];
	n->bitmap[pos >> 6] &= ~(uint64_t(1) << (pos & 63));
	e = 0;
	b = 0;
	n->count--;
}

// Removes the entry at position pos; hints at entries that move follow
// them. A bitmap node leaves a hole there instead of moving the entries
// above it down: a removal pass drains a node from its low end, and each
// move was a shift of the whole rest of the node. Holes go when they are as
// many as the entries (compact, a move of each entry at most once for as
// many removals, however the node drains) and when they come last, so a
// walk crosses at most one hole for each entry. Holes that all come first
// stay, however many: a pass in key order leaves them so, and closing them
// up each time they caught up with the entries was a sixth of such a pass's
// instructions at 2^14 items, for a node the pass empties anyway. A walk
// crosses them at most once, from the node's start, and trim keeps the
// node's room within kEndDrainSlack times its entries while it drains from
// an end.
// A node left with one entry has no hole, so its entry is its first.
void remove_at(radix_tree *t, node *n, unsigned pos)
{
	if (is_direct(n)) {
		direct_remove(n, pos);
		return;
	}
	if (is_list(n)) {
		shift_entries<false>(n, pos, n->count - pos - 1);
		lin_remove(n, pos);
		n->count--;
		move_hints_in(t, n, [&](position &h) { return h.pos > pos && (h.pos--, true); });
		return;
	}
	// The arrays and fields read once: the compiler must take each byte
	// stored to have changed them.
	uintptr_t *es = entries(n);
	uint8_t *bs = bytes(n);
	uint8_t *ls = bs + cap_of(n);
	const bool low = n->has_low;
	unsigned count = n->count, holes = n->holes;
	// Holes as many as the entries all come first: whether this is the
	// first entry, right after them, needs no read of them.
	bool leads = holes >= count && pos == holes;
	n->counts -= kClassSpreads.of[entry_classes(es[pos], bs[pos])];
	es[pos] = 0;
	bs[pos] = 0;
	if (low)
		ls[pos] = 0;
	count--;
	holes++;
	for (unsigned len = count + holes; len && !es[len - 1]; len--) {
		drop_last(n);
		holes--;
	}
	n->count = uint16_t(count);
	n->holes = uint8_t(holes);
	if (!holes || holes < count)
		return;
	// As many holes as entries close up, unless they all come first (leads
	// or holes_lead says so) and more than one entry is left. For a lone
	// entry compact asks itself which close-up it needs.
	if (count == 1)
		compact(t, n);
	else if (!leads && !holes_lead(n))
		compact_mixed(t, n);
}

node *resize(radix_tree *t, node *n, unsigned cap);

// Makes room in n for an entry in slot idx, which is empty or a hole: a
// hole takes it, holes make room, else n moves into a bigger block. The
// node that takes it; null (n untouched) when memory runs out.
node *room_for(radix_tree *t, node *n, unsigned idx)
{
	if (n->holes) {
		// Holes as many as the entries all come first (remove_at); an
		// entry among them would leave some after it, so they go first.
		if (n->holes >= n->count || (!bitmap_test(n, idx) && bitmap_len(n) == cap_of(n)))
			compact(t, n);
		return n;
	}
	return n->count == cap_of(n) ? resize(t, n, cap_for(n->count + 1u)) : n;
}

// Occupied slots of n as a bitmap, in any form.
void occupied_bits(const node *n, uint64_t occ[4])
{
	if (!is_list(n)) {
		std::memcpy(occ, n->bitmap, 4 * sizeof(uint64_t));
		return;
	}
	std::memset(occ, 0, 4 * sizeof(uint64_t));
	for (unsigned pos = 0; pos < n->count; pos++)
		occ[lin_slot(n, pos) >> 6] |= uint64_t(1) << (lin_slot(n, pos) & 63);
}

// Writes m's slot index, in m's own form, for the occupied slots occ of n.
void build_index(node *m, const node *n, const uint64_t occ[4])
{
	if (!is_list(m)) {
		std::memcpy(m->bitmap, occ, 4 * sizeof(uint64_t));
		if (!is_direct(m))
			count_before(m);
		return;
	}
	std::memset(m->slots, 0, list_bytes(cap_of(m)));
	if (is_list(n)) {
		std::memcpy(m->slots, n->slots, n->count);
		return;
	}
	for (unsigned w = 0, pos = 0; w < 4; w++)
		for (uint64_t b = occ[w]; b; b &= b - 1)
			lin_set(m, pos++, w * 64 + unsigned(__builtin_ctzll(b)));
}

// Copies n's entries into m, whose index is built.
void copy_entries(node *m, node *n, const uint64_t occ[4])
{
	if (!is_direct(m) && !is_direct(n)) {
		// Both packed in slot order: the arrays go over whole.
		std::memcpy(entries(m), entries(n), n->count * sizeof(uintptr_t));
		std::memcpy(bytes(m), bytes(n), n->count);
		if (n->has_low)
			std::memcpy(lows(m), lows(n), n->count);
		return;
	}
	// One of the two is indexed by slot: entry by entry, in slot order.
	unsigned from = 0, to = 0;
	for (unsigned w = 0; w < 4; w++) {
		for (uint64_t b = occ[w]; b; b &= b - 1) {
			unsigned slot = w * 64 + unsigned(__builtin_ctzll(b));
			unsigned sp = is_direct(n) ? slot : from++;
			unsigned dp = is_direct(m) ? slot : to++;
			entries(m)[dp] = entries(n)[sp];
			bytes(m)[dp] = bytes(n)[sp];
			if (n->has_low)
				lows(m)[dp] = lows(n)[sp];
		}
	}
}

// Moves n into a node with room for cap entries; null (n untouched) when
// memory runs out.
KVO_RADIX_ASIDE node *resize(radix_tree *t, node *n, unsigned cap)
{
	node *m = new_node(t, cap, n->shift, n->has_low);
	if (!m)
		return nullptr;
	if (n->holes)
		compact(t, n);
	// The whole common header but the room, so no field is ever left
	// behind.
	uint8_t cap_m1 = m->cap_m1;
	std::memcpy(static_cast<void *>(m), n, kCommonHeader);
	m->cap_m1 = cap_m1;
	uint64_t occ[4] = {};
	if (!is_list(m) || !is_list(n))  // a list into a list needs no bits
		occupied_bits(n, occ);
	build_index(m, n, occ);
	copy_entries(m, n, occ);
	if (counts_classes(m)) {
		if (counts_classes(n)) {
			m->counts = n->counts;
		} else {
			const uintptr_t *es = entries(m);
			const uint8_t *bs = bytes(m);
			for (unsigned i = 0, end = end_pos(m); i < end; i++)
				if (es[i])
					m->counts += kClassSpreads.of[entry_classes(es[i], bs[i])];
		}
	}
	if (n->shift > 0) {
		// Read m's layout once: its fields are bytes, which the compiler
		// must take each parent store to have changed.
		const uintptr_t *es = entries(m);
		for (unsigned i = 0, end = end_pos(m); i < end; i++)
			if (is_node(es[i]))
				as_node(es[i])->parent = m;
	}
	move_hints_in(t, n, [&](position &h) {
		return h.pos < end_pos(n) && (h = {m, pos_of_slot(m, slot_at_pos(n, h.pos)), h.sub}, true);
	});
	relink(t, n, m);
	free_node(t, n);
	t->stamp++;
	return m;
}

// Whether an entry of n carries class c (one class): its count, or in a
// list a search from the high end. Removals in ascending key order, the usual
// way a caller drains a tree, empty a node's low end first, so a search from
// there would cross ever more entries without the class.
bool has_class(node *n, uint8_t c)
{
	if (counts_classes(n))
		return class_count(n, c) != 0;
	const uintptr_t *es = entries(n);
	const uint8_t *bs = bytes(n);
	for (unsigned i = n->count; i-- > 0;)
		if (entry_classes(es[i], bs[i]) & c)
			return true;
	return false;
}

// Class c joins those of the child or leaf at position pos of n.
inline void add_class(node *n, unsigned pos, uint8_t c)
{
	uint8_t &b = bytes(n)[pos];
	if (counts_classes(n))
		n->counts += kClassSpreads.of[c & ~b];
	b |= c;
}

// Class c leaves the summary of child n in its parent p.
inline void drop_from_parent(node *p, const node *n, uint8_t c)
{
	uint8_t &b = bytes(p)[pos_in_parent(n)];
	if (counts_classes(p))
		p->counts -= kClassSpreads.of[b & c];
	b &= uint8_t(~c);
}

// Adds class c to the summaries above n. Summaries above a node hold all of
// its classes, so the walk stops at the first one that already has c.
// Returns how many summaries it gave c.
unsigned propagate_add(node *n, uint8_t c)
{
	unsigned raised = 0;
	while (node *p = n->parent) {
		uint8_t &b = bytes(p)[pos_in_parent(n)];
		if (b & c)
			break;
		if (counts_classes(p))
			p->counts += kClassSpreads.of[c];
		b |= c;
		n = p;
		raised++;
	}
	return raised;
}

// Takes class c off the first levels summaries above n, which held it only
// for one item that no longer has it.
void drop_raised(node *n, uint8_t c, unsigned levels)
{
	for (; levels; levels--) {
		node *p = n->parent;
		drop_from_parent(p, n, c);
		n = p;
	}
}

// Drops class c from the summaries above n as far as nothing below them
// carries it any more.
void propagate_remove(node *n, uint8_t c);

// The item of n, or of a leaf there, that held the only class c of its
// entry has lost it: the summaries above n follow. For the fresh item,
// still at tag value 0, its insertion counted the summaries that held class
// 0 for it alone (none when n had another item of class 0 below it).
inline void drop_class(node *n, uint8_t c, const fresh_item &fresh, const radix_tree_item *item)
{
	if (fresh.item == item && c == tag_class(0))
		drop_raised(n, c, fresh.raised);
	else
		propagate_remove(n, c);
}

// Drops class c from the summaries above n as far as nothing below them
// carries it any more.
void propagate_remove(node *n, uint8_t c)
{
	while (node *p = n->parent) {
		if (has_class(n, c))
			return;
		drop_from_parent(p, n, c);
		n = p;
	}
}

uint8_t tree_classes(const radix_tree *t)
{
	uint8_t c = 0;
	for (unsigned v = 0; v < RADIX_TREE_TAG_VALUES; v++)
		if (t->tag_count[v])
			c |= tag_class(uint8_t(v));
	return c;
}

// The deepest node on key's path and key's slot in it, which is empty or
// holds an item. Full nodes on the way are read at their entry only.
struct spot {
	node *n;
	unsigned idx;
	unsigned pos;  // of the entry, or where it would go
	bool present;
};

spot descend(node *n, uint64_t key)
{
	bool direct = is_direct(n);
	unsigned shift = n->shift;
	for (;;) {
		unsigned idx = unsigned(key >> shift) & (kSlots - 1);
		unsigned pos = idx;
		if (!direct && !find_packed_slot(n, idx, &pos))
			return {n, idx, pos, false};
		uintptr_t e = entries(n)[pos];
		if (!is_node(e))
			return {n, idx, pos, e != 0};
		direct = e & kDirectBit;
		n = as_node(e);
		shift -= kLevelBits;
	}
}

// The node to start from for key: the iterator's cached node while it is
// still valid and spans key, else the root; null when no node spans key.
node *start_node(const radix_tree_it *it, uint64_t key)
{
	const radix_tree *t = it->tree;
	if (it->node && it->node != static_cast<const void *>(t) && it->stamp == t->stamp) {
		node *n = static_cast<node *>(it->node);
		if (covers(n, key))
			return n;
	}
	node *r = root_of(t);
	return r && covers(r, key) ? r : nullptr;
}

void set_empty(radix_tree *t, radix_tree_it *it)
{
	it->item = nullptr;
	it->tree = t;
	it->node = t;
	it->stamp = t->stamp;
}

// Whether e is a leaf whose item k is want.
inline bool leaf_holds(uintptr_t e, unsigned k, uintptr_t want)
{
	return is_leaf(e) && k < leaf_ref(e).room && leaf_ref(e).item[k] == want;
}

// Item k + 1 of the leaf e that holds want, or 0.
unsigned leaf_sub_of(uintptr_t e, uintptr_t want)
{
	leaf_ref l(e);
	for (unsigned k = 0; k < l.room; k++)
		if (l.item[k] == want)
			return k + 1;
	return 0;
}

// Past the hint, small nodes are searched for the item by its address: no
// need to read the item's key, a cache miss when the caller's items are cold.
constexpr unsigned kScanMax = 16;
// Entries before the hint's position searched for the held item.
constexpr unsigned kBackMax = 16;

// Whether the hint h has the item entry want; the hint's node is live, its
// position only a guess: past a packed node's count lie stale entries.
inline bool hint_holds(const position &h, uintptr_t want)
{
	if (!h.n || h.pos >= end_pos(h.n))
		return false;
	uintptr_t e = entries(h.n)[h.pos];
	if (!h.sub)
		return e == want;
	// A leaf's unused items are null, never want.
	return leaf_holds(e, h.sub - 1, want);
}

// Where the item an iterator holds is stored, when no hint names it: near
// the held hint, in the cached node, else from its key. Out of line: the
// hints answer nearly every call, and this search's registers would burden
// them. A null node when the item is not stored.
__attribute__((noinline)) position search_held(const radix_tree_it *it)
{
	radix_tree *t = it->tree;
	uintptr_t want = reinterpret_cast<uintptr_t>(it->item);
	position h = hint_of(t);
	if (h.n && h.pos < end_pos(h.n)) {
		// Shortly before the held hint: a walk that looks ahead more
		// than one item leaves it a few entries past the item.
		const uintptr_t *es = entries(h.n);
		for (unsigned p = h.pos, stop = h.pos > kBackMax ? h.pos - kBackMax : 0; p-- > stop;) {
			if (es[p] == want)
				return {h.n, p};
		}
	}
	if (it->node && it->node != static_cast<const void *>(t) && it->stamp == t->stamp) {
		// The cached node is still allocated and nearly always still holds
		// the item (a split may have moved it one level down since).
		node *n = static_cast<node *>(it->node);
		unsigned c = n->count;
		if (c <= kScanMax && !is_direct(n)) {
			const uintptr_t *es = entries(n);
			// A mask rather than an early exit: where the item sits is
			// random, so a branch per entry would be mispredicted.
			unsigned hits = 0;
			for (unsigned p = 0; p < c; p++)
				hits |= unsigned(es[p] == want) << p;
			if (hits)
				return {n, unsigned(__builtin_ctz(hits))};
		}
	}
	uint64_t key = it->item->key;
	node *n = start_node(it, key);
	if (!n)
		return {};
	spot sp = descend(n, key);
	if (!sp.present)
		return {};
	uintptr_t e = entries(sp.n)[sp.pos];
	unsigned sub = 0;
	if (is_leaf(e) ? !(sub = leaf_sub_of(e, want)) : e != want)
		return {};
	set_hint(t, {sp.n, sp.pos, sub});
	return {sp.n, sp.pos, sub};
}

// Where the item an iterator holds is stored; a null node when it holds
// none or the item is no longer stored. Returned in registers, not through
// a pointer, which would keep it in memory. The hints hold whatever the
// stamp says: the held one after a lookup or step, the trail when a
// look-ahead iterator has stepped past the item.
template <bool TrailFirst = false>
inline position locate_held(const radix_tree_it *it)
{
	if (!it || !it->item || !it->tree)
		return {};
	const radix_tree *t = it->tree;
	uintptr_t want = reinterpret_cast<uintptr_t>(it->item);
	constexpr unsigned kFirst = TrailFirst ? kTrailWord : kHeldWord;
	constexpr unsigned kSecond = TrailFirst ? kHeldWord : kTrailWord;
	if (position h = load_hint(t, kFirst); hint_holds(h, want))
		return h;
	if (position h = load_hint(t, kSecond); hint_holds(h, want))
		return h;
	return search_held(it);
}

// --- insertion ------------------------------------------------------------

// Empty tree: a lone item's root, at shift 0 under the key's own prefix.
KVO_RADIX_ASIDE node *plant(radix_tree *t, radix_tree_item *x)
{
	node *r = new_node(t, 1, 0);
	if (!r)
		return nullptr;
	r->prefix = x->key & ~span_mask(0);
	set_hint(t, {r, insert_at(r, slot_of(r, x->key), reinterpret_cast<uintptr_t>(x), 0, uint8_t(x->key))});
	set_root(t, r);
	return r;
}

// A chain of levels nodes from shift top down, one level apart, each under
// the last at key's slot with class set classes; the node at made[wide]
// gets room for two entries, the others for one. False, with nothing made,
// when memory runs out.
KVO_RADIX_ASIDE bool make_chain(radix_tree *t, node **made, unsigned levels, unsigned top, unsigned wide, uint64_t key,
		uint8_t classes)
{
	for (unsigned i = 0; i < levels; i++) {
		made[i] = new_node(t, i == wide ? 2 : 1, top - i * kLevelBits);
		if (!made[i]) {
			while (i-- > 0)
				free_node(t, made[i]);
			return false;
		}
		made[i]->prefix = key & ~span_mask(made[i]->shift);
	}
	for (unsigned i = 0; i + 1 < levels; i++) {
		insert_at(made[i], slot_of(made[i], key), from_node(made[i + 1]), classes, 0);
		made[i + 1]->parent = made[i];
	}
	return true;
}

// key lies outside the root's span: a new root goes on top at the highest
// level where key and the root's prefix differ, with a chain of nodes down to
// the old root; the item sits in the new root.
KVO_RADIX_ASIDE node *grow(radix_tree *t, node *r, radix_tree_item *x)
{
	unsigned top = shift_for(x->key ^ r->prefix);
	if (unsigned fp = first_pos(r); r->count == 1 && is_item(entries(r)[fp])) {
		// A lone item needs no chain under the new root: both sit in it.
		node *m = new_node(t, 2, top);
		if (!m)
			return nullptr;
		uint64_t ky = item_key(r, first_slot(r), fp, entries(r)[fp]);
		m->prefix = x->key & ~span_mask(top);
		move_hints(t, r, fp, m, insert_at(m, slot_of(m, ky), entries(r)[fp], bytes(r)[fp], uint8_t(ky)));
		set_hint(t, {m, insert_at(m, slot_of(m, x->key), reinterpret_cast<uintptr_t>(x), 0, uint8_t(x->key))});
		free_node(t, r);
		set_root(t, m);
		t->stamp++;
		return m;
	}
	unsigned levels = (top - r->shift) / kLevelBits;
	node *made[8];
	uint8_t below = tree_classes(t);
	if (!make_chain(t, made, levels, top, 0, r->prefix, below))
		return nullptr;
	node *bottom = made[levels - 1];
	insert_at(bottom, slot_of(bottom, r->prefix), from_node(r), below, 0);
	r->parent = bottom;
	set_hint(t, {made[0], insert_at(made[0], slot_of(made[0], x->key), reinterpret_cast<uintptr_t>(x), 0, uint8_t(x->key))});
	set_root(t, made[0]);
	return made[0];
}

// A node one level below n with the items of the leaf at position pos of n,
// room for extra more, not yet in the tree: the leaf, n and every hint stay
// as they are. Null when memory runs out.
node *leaf_copy(radix_tree *t, node *n, unsigned pos, unsigned extra)
{
	leaf_ref l(entries(n)[pos]);
	unsigned c = l.count(), shift = n->shift - kLevelBits;
	node *m = new_node(t, cap_for(c + extra), shift);
	if (!m)
		return nullptr;
	m->prefix = (n->prefix | uint64_t(slot_at_pos(n, pos)) << n->shift) & ~span_mask(shift);
	// Above shift 0 the node keeps each item's low byte, which only the
	// item's key tells.
	for (unsigned k = 0; k < c; k++)
		insert_at(m, l.low()[k], l.item[k], l.tag()[k], shift ? uint8_t(as_item(l.item[k])->key) : 0);
	return m;
}

// The same node, with hints at the leaf's items following them there; the
// leaf is freed and n's entry for it cleared. Null when memory runs out,
// with nothing changed.
KVO_RADIX_ASIDE node *leaf_to_node(radix_tree *t, node *n, unsigned pos, unsigned extra)
{
	uintptr_t e = entries(n)[pos];
	node *m = leaf_copy(t, n, pos, extra);
	if (!m)
		return nullptr;
	leaf_ref l(e);
	for (unsigned k = 0, c = l.count(); k < c; k++)
		move_item_hints(t, {n, pos, k + 1}, {m, pos_of_slot(m, l.low()[k])});
	free_leaf(t, e);
	entries(n)[pos] = 0;
	return m;
}

// Out of line, as leaf_insert below: inline, they cost every insertion
// registers (a few percent of its instructions) for what only some do.
//
// The slot for x in n (at pos) holds item y: the two part below n. A leaf
// holds them in the node one level above where their keys part, where
// leaves may sit: n itself when that is the level below n, else the foot of
// a chain of nodes from n down to it. Elsewhere (their keys part at shift 8)
// the chain goes one level further down, to a foot that holds the two.
// Returns the node that holds x or its leaf; null, with nothing changed,
// when memory runs out.
__attribute__((noinline)) KVO_RADIX_HOT node *split(radix_tree *t, node *n, unsigned idx, unsigned pos, radix_tree_item *x)
{
	uintptr_t y = entries(n)[pos];
	uint8_t ytag = bytes(n)[pos];
	uint64_t kx = x->key, ky = item_key(n, idx, pos, y);
	unsigned chain = 0;
	for (unsigned s = n->shift - kLevelBits; ((kx ^ ky) >> s & (kSlots - 1)) == 0; s -= kLevelBits)
		chain++;
	const bool in_leaf = holds_leaves(n->shift - chain * kLevelBits);
	if (!in_leaf)
		chain++;
	uint8_t classes = uint8_t(tag_class(ytag) | tag_class(0));
	uintptr_t lf = in_leaf ? new_leaf(t, 2) : 0;
	if (in_leaf && !lf)
		return nullptr;
	node *made[8];
	// Every chain node holds one entry, but the foot of a chain without a
	// leaf, which holds both items.
	if (chain && !make_chain(t, made, chain, n->shift - kLevelBits, in_leaf ? chain : chain - 1, kx, classes)) {
		if (lf)
			free_leaf(t, lf);
		return nullptr;
	}
	node *bottom = chain ? made[chain - 1] : n;
	unsigned xpos, xsub = 0;
	if (in_leaf) {
		leaf_ref l(lf);
		uint8_t bx = leaf_byte(bottom, kx), by = leaf_byte(bottom, ky);
		unsigned xk = bx < by ? 0 : 1, yk = 1 - xk;
		l.set(yk, y, by, ytag);
		l.set(xk, reinterpret_cast<uintptr_t>(x), bx, 0);
		xpos = chain ? insert_at(bottom, slot_of(bottom, kx), lf, classes, 0) : pos;
		xsub = xk + 1;
		move_item_hints(t, {n, pos}, {bottom, xpos, yk + 1});
	} else {
		insert_at(bottom, slot_of(bottom, ky), y, ytag, uint8_t(ky));
		xpos = insert_at(bottom, slot_of(bottom, kx), reinterpret_cast<uintptr_t>(x), 0, uint8_t(kx));
		move_hints(t, n, pos, bottom, 1 - xpos);  // bottom holds the two alone
	}
	set_hint(t, {bottom, xpos, xsub});
	if (chain) {
		made[0]->parent = n;
		entries(n)[pos] = from_node(made[0]);
	} else {
		entries(n)[pos] = lf;
	}
	recount(n, tag_class(ytag), classes);
	bytes(n)[pos] = classes;
	return bottom;
}

// x goes into the leaf at position pos of n, which lacks x's leaf byte: in
// place while the leaf has room, else into a leaf of room 4, and a full leaf
// hands its items and x to a node one level below n. Returns the node that
// holds x or its leaf; null, with nothing changed, when memory runs out.
__attribute__((noinline)) KVO_RADIX_HOT node *leaf_insert(radix_tree *t, node *n, unsigned pos, radix_tree_item *x)
{
	uintptr_t e = entries(n)[pos];
	leaf_ref l(e);
	unsigned c = l.count();
	uint8_t lo = leaf_byte(n, x->key);
	unsigned k = l.rank(lo, c);
	uintptr_t xe = reinterpret_cast<uintptr_t>(x);
	if (c == kLeafMax) {
		node *m = leaf_to_node(t, n, pos, 1);
		if (!m)
			return nullptr;
		m->parent = n;
		set_hint(t, {m, insert_at(m, lo, xe, 0, uint8_t(x->key))});
		entries(n)[pos] = from_node(m);
		add_class(n, pos, tag_class(0));
		return m;
	}
	if (c == l.room) {
		uintptr_t wide = new_leaf(t, kLeafMax);
		if (!wide)
			return nullptr;
		leaf_ref w(wide);
		for (unsigned j = 0; j < c; j++)
			w.copy(j, l, j);
		free_leaf(t, e);
		entries(n)[pos] = wide;
		l = w;
	}
	for (unsigned j = c; j > k; j--)
		l.copy(j, l, j - 1);
	l.set(k, xe, lo, 0);
	add_class(n, pos, tag_class(0));
	set_hint(t, {n, pos, k + 1});
	return n;
}

// x has the leaf byte of item j of the leaf at position pos of n under
// another key, which only a leaf above shift 8 allows: the leaf's items go
// into a node one level below n, where x and item j part below as any two
// items of a slot do. Returns the node that holds x's leaf; null, with
// nothing changed, when memory runs out.
KVO_RADIX_ASIDE node *leaf_part(radix_tree *t, node *n, unsigned pos, unsigned j, radix_tree_item *x)
{
	uintptr_t e = entries(n)[pos];
	leaf_ref l(e);
	node *m = leaf_copy(t, n, pos, 0);
	if (!m)
		return nullptr;
	unsigned jslot = l.low()[j];
	node *home = split(t, m, jslot, pos_of_slot(m, jslot), x);
	if (!home) {
		free_node(t, m);
		return nullptr;
	}
	// The split left the held hint at x, beside item j: in a leaf of two,
	// or in a node of the two alone.
	position yh = hint_of(t);
	if (yh.sub)
		yh.sub = 3 - yh.sub;
	else
		yh.pos = 1 - yh.pos;
	for (unsigned k = 0, c = l.count(); k < c; k++)
		move_item_hints(t, {n, pos, k + 1}, k == j ? yh : position{m, pos_of_slot(m, l.low()[k])});
	m->parent = n;
	entries(n)[pos] = from_node(m);
	add_class(n, pos, tag_class(0));
	free_leaf(t, e);
	return home;
}

// The inserting lookup of radix_tree_lookup: finds x's key from root r
// (null for an empty tree) and stores x when the key is absent. it is empty
// on entry and is set as radix_tree_lookup describes.
int insert(radix_tree *t, node *r, radix_tree_item *x, radix_tree_it *it)
{
	set_fresh(t, nullptr, 0);
	uint64_t key = x->key;
	node *home = nullptr;
	node *changed = nullptr;  // where the new entry's class must start rising
	if (r && covers(r, key)) {
		spot sp = descend(r, key);
		node *n = sp.n;
		unsigned idx = sp.idx, pos = sp.pos;
		it->node = n;
		if (sp.present) {
			uintptr_t e = entries(n)[pos];
			if (is_leaf(e)) {
				unsigned sub = leaf_ref(e).find(leaf_byte(n, key));
				if (sub && leaf_item_has_key(n, e, sub, key)) {
					it->item = as_item(leaf_ref(e).item[sub - 1]);
					set_hint(t, {n, pos, sub});
					return 0;
				}
				home = sub ? leaf_part(t, n, pos, sub - 1, x) : leaf_insert(t, n, pos, x);
			} else if (item_has_key(n, pos, e, key)) {
				it->item = as_item(e);
				set_hint(t, {n, pos});
				return 0;
			} else {
				home = split(t, n, idx, pos, x);
			}
			changed = n;
		} else {
			n = room_for(t, n, idx);
			if (n) {
				set_hint(t, {n, insert_at(n, idx, reinterpret_cast<uintptr_t>(x), 0, uint8_t(key))});
				home = changed = n;
			}
		}
	} else {
		home = r ? grow(t, r, x) : plant(t, x);
		changed = home;
	}
	if (!home) {
		set_empty(t, it);
		return -ENOMEM;
	}
	t->tag_count[0]++;
	unsigned raised = propagate_add(changed, tag_class(0));
	// Only where x sits in the node whose summaries rose (or in a leaf
	// there): a split's new chain carries its classes from the start.
	if (home == changed)
		set_fresh(t, x, raised);
	it->item = x;
	it->node = home;
	it->stamp = t->stamp;
	return 0;
}

// --- removal --------------------------------------------------------------

// The items of n, a node below the root with two or three entries, all
// items, go into a leaf in their parent's slot for n, whose byte then holds
// exactly their classes: their slots in n are their leaf bytes there.
// Returns the parent; null, with nothing changed, when memory runs out.
KVO_RADIX_ASIDE node *node_to_leaf(radix_tree *t, node *n)
{
	uintptr_t lf = new_leaf(t, n->count == 2 ? 2 : kLeafMax);
	if (!lf)
		return nullptr;
	leaf_ref l(lf);
	node *p = n->parent;
	unsigned at = pos_in_parent(n), k = 0;
	const uintptr_t *es = entries(n);
	for (unsigned pos = first_pos(n), end = end_pos(n); pos < end; pos++) {
		if (!es[pos])
			continue;
		l.set(k, es[pos], uint8_t(slot_at_pos(n, pos)), bytes(n)[pos]);
		move_item_hints(t, {n, pos}, {p, at, k + 1});
		k++;
	}
	entries(p)[at] = lf;
	// The summary in p may still carry the class of an entry just removed.
	recount(p, bytes(p)[at], l.classes(k));
	bytes(p)[at] = l.classes(k);
	free_node(t, n);
	t->stamp++;
	return p;
}

// Removes item k of the leaf at position pos of n. A leaf left with one item
// gives it to n. Returns the class set the leaf's byte in n lost.
uint8_t leaf_remove(radix_tree *t, node *n, unsigned pos, unsigned k)
{
	uintptr_t e = entries(n)[pos];
	leaf_ref l(e);
	unsigned c = l.count();
	uint8_t was = bytes(n)[pos];
	if (c == 2) {
		unsigned o = 1 - k;
		uint8_t tag = l.tag()[o];
		entries(n)[pos] = l.item[o];
		recount(n, was, tag_class(tag));
		bytes(n)[pos] = tag;
		lows(n)[pos] = leaf_byte_is_key(n) ? l.low()[o] : uint8_t(as_item(l.item[o])->key);
		move_item_hints(t, {n, pos, o + 1}, {n, pos});
		free_leaf(t, e);
		return uint8_t(was & ~tag_class(tag));
	}
	for (unsigned j = k; j + 1 < c; j++)
		l.copy(j, l, j + 1);
	l.set(c - 1, 0, 0, 0);
	// A look-ahead iterator's hint follows its item down.
	move_hints_in(t, n, [&](position &h) { return h.pos == pos && h.sub > k + 1 && (h.sub--, true); });
	uint8_t now = l.classes(c - 1);
	recount(n, was, now);
	bytes(n)[pos] = now;
	return uint8_t(was & ~now);
}

// Whether trim gives n, left with c entries, a smaller block after a
// removal that took no end entry; one from an end waits longer.
inline bool shrinks_off_end(const node *n, unsigned c)
{
	return is_direct(n) ? 4 * c + 4 <= kSlots : 2 * c + 2 <= cap_of(n);
}

// How many times the room it needs a node drained from one end may keep,
// one entry to spare: a packed node below room 128 keeps its block to its
// last entry, a direct node until three entries or fewer are left.
constexpr unsigned kEndDrainSlack = 64;

// Whether trim leaves n, with c entries, in its block.
inline bool trim_keeps(const node *n, unsigned c, bool at_end)
{
	return at_end ? kEndDrainSlack * (c + 1) > cap_of(n) : !shrinks_off_end(n, c);
}

// Gives a node that has emptied out half its room a smaller block, with a
// quarter to spare. A node drained in key order, as a removal pass drains it,
// then moves a few times rather than every few removals. A direct node waits
// until it is three quarters empty: removing from it writes one entry, while
// the packed block it would move to shifts its whole tail for each removal
// at its low end, where a pass drains it.
//
// A node emptied from one end (at_end: the removal took its first or last
// entry) waits longer, until it is a 64th full (kEndDrainSlack): a pass in
// key order frees it soon after, and each move on the way, a copy of its
// entries and a big block back to the heap, cost more than the room it gave
// back while it lasted (a fifth of the removal pass at 2^17 items, when
// every such node moved at half full; a tenth of the second pass's time at
// 2^14, when it moved at a sixteenth). A node left part drained holds at
// most 64 times the room it needs, until a removal elsewhere in it. Failing
// to get a block is harmless: the node just keeps its room.
node *trim(radix_tree *t, node *n, bool at_end)
{
	unsigned c = n->count;
	if (trim_keeps(n, c, at_end))
		return n;
	node *m = resize(t, n, cap_for(c + c / 4 + 1));
	return m ? m : n;
}

// The root lost an entry (from one end: at_end, as trim takes it) or took
// a folded child's item: a root left with one child hands the tree to it,
// and one left with a lone item sinks to shift 0 under that item's prefix.
KVO_RADIX_ASIDE void shrink_root(radix_tree *t, node *r, bool at_end)
{
	if (r->count == 0) {
		free_node(t, r);
		set_root(t, nullptr);
		t->stamp++;
		return;
	}
	while (r->count == 1) {
		unsigned idx = first_slot(r), pos = first_pos(r);
		uintptr_t e = entries(r)[pos];
		if (is_node(e)) {
			node *c = as_node(e);
			c->parent = nullptr;
			set_root(t, c);
			free_node(t, r);
			r = c;
		} else if (is_leaf(e)) {
			// The root goes down a level with the leaf's items. Without
			// memory for it the root keeps its leaf: lookups and walks work
			// the same, it only costs a level.
			node *m = leaf_to_node(t, r, pos, 0);
			if (!m)
				break;
			m->parent = nullptr;
			set_root(t, m);
			free_node(t, r);
			r = m;
		} else {
			if (r->shift == 0)
				break;
			uint8_t b = bytes(r)[pos];
			uint64_t key = item_key(r, idx, pos, e);
			remove_at(t, r, pos);
			r->shift = 0;
			r->prefix = key & ~span_mask(0);
			move_hints(t, r, pos, r, insert_at(r, uint8_t(key), e, b, uint8_t(key)));
		}
		t->stamp++;
	}
	trim(t, r, at_end);
}

// Whether every entry of n is an item (holes are empty items), as at shift
// 0 always.
inline bool holds_only_items(node *n)
{
	if (n->shift == 0)
		return true;
	const uintptr_t *es = entries(n);
	for (unsigned pos = first_pos(n), end = end_pos(n); pos < end; pos++)
		if (!is_item(es[pos]))
			return false;
	return true;
}

// After an entry left n (from one end: at_end, as trim takes it): nodes
// left with a single item give it to their parent, and the root drops
// levels it no longer needs. Returns the node that now holds what was left
// of n, whose summaries above may still carry the class of the entry that
// left; null when that is the root. A parent that took a folded child's
// item kept its count, so it is not trimmed on that account.
node *settle(radix_tree *t, node *n, bool at_end)
{
	for (bool lost = true;; lost = false) {
		if (!n->parent) {
			shrink_root(t, n, at_end || !lost);
			return nullptr;
		}
		if (n->count != 1) {
			// Two or three items alone in a node go back to a leaf, which
			// costs half as much; should memory run out, the node is as
			// good. Not while the node drains from an end with room to
			// spare, as trim waits for it: a pass in key order empties it
			// next, and the leaf made for its last items (a page from the
			// heap where no other leaf is near, given back two removals
			// later) cost as much as six of the pass's removals.
			if (n->count < kLeafMax && !(lost && at_end) && holds_leaves(n->shift + kLevelBits) &&
			    holds_only_items(n))
				if (node *p = node_to_leaf(t, n))
					return p;
			return lost ? trim(t, n, at_end) : n;
		}
		unsigned fp = first_pos(n);
		if (!is_item(entries(n)[fp]))
			return lost ? trim(t, n, at_end) : n;
		node *p = n->parent;
		unsigned pos = pos_in_parent(n);
		entries(p)[pos] = entries(n)[fp];
		recount(p, bytes(p)[pos], tag_class(bytes(n)[fp]));
		bytes(p)[pos] = bytes(n)[fp];
		lows(p)[pos] = low_of(n, first_slot(n), fp);
		move_hints(t, n, fp, p, pos);
		free_node(t, n);
		t->stamp++;
		n = p;
	}
}

// --- ordered search -------------------------------------------------------

// Which tag values a filter lets through. Values below 4 have a class of
// their own, so the class set answers for them; the 256-bit set of the other
// values is built only for a filter that holds some. Building it for every
// filtered step cost a tenth of a step, and callers mostly filter on small
// values.
struct matcher {
	uint8_t classes;
	bool others_any;     // some value of 4 or more passes
	uint64_t others[4];  // those that pass; read only when others_any

	// Everything passes.
	constexpr matcher()
		: classes(kAllClasses), others_any(true), others{~0ull, ~0ull, ~0ull, ~0ull}
	{
	}
	explicit matcher(const radix_tree_tags *filter) : classes(0), others_any(false)
	{
		uint32_t nr = filter->nr < RADIX_TREE_FILTER_MAX ? filter->nr : RADIX_TREE_FILTER_MAX;
		for (uint32_t i = 0; i < nr; i++) {
			uint8_t v = filter->vals[i];
			// Computed, not looked up: with the table, a filtered walk
			// ran 6% more instructions.
			classes |= uint8_t(v < 4 ? 1u << v : 0x10u);
			if (v >= 4) {
				if (!others_any)
					others[0] = others[1] = others[2] = others[3] = 0;
				others_any = true;
				others[v >> 6] |= uint64_t(1) << (v & 63);
			}
		}
	}

	bool item(uint8_t tag) const
	{
		if (tag < 4)
			return classes >> tag & 1;
		return others_any && (others[tag >> 6] >> (tag & 63) & 1);
	}
};

// Lets every item through: a walk without a filter.
constexpr matcher kEverything{};

// The first item of leaf e from item k on that m lets through (All: m
// lets every item through): its k + 1, or 0.
template <bool All = false>
inline unsigned leaf_first(uintptr_t e, unsigned k, const matcher &m)
{
	leaf_ref l(e);
	for (; k < l.room && l.item[k]; k++)
		if (All || m.item(l.tag()[k]))
			return k + 1;
	return 0;
}

// The first item of the leaf e in n whose key lies above key (strict) or
// not below it, and that m lets through: its k + 1, or 0. key lies in the
// leaf's slot, so the leaf byte orders them but where it is key's own,
// which above shift 8 the item's key must settle.
inline unsigned leaf_first_from(const node *n, uintptr_t e, uint64_t key, bool strict, const matcher &m)
{
	leaf_ref l(e);
	const uint8_t lo = leaf_byte(n, key);
	for (unsigned k = 0; k < l.room && l.item[k]; k++) {
		uint8_t b = l.low()[k];
		if (b < lo)
			continue;
		if (b == lo) {
			if (leaf_byte_is_key(n)) {
				if (strict)
					continue;
			} else if (uint64_t ik = as_item(l.item[k])->key; strict ? ik <= key : ik < key) {
				continue;
			}
		}
		if (m.item(l.tag()[k]))
			return k + 1;
	}
	return 0;
}

// The answer of a search or a step.
enum class step {
	found,     // at the item
	none,      // no item comes after
	unsure,    // this way cannot tell; nothing was changed
	leaf_met,  // a search without leaves met one; nothing was changed
};

// An item found, and its place.
struct hit {
	position at;
	uintptr_t item = 0;
};

// A node's layout, read once: a store between two reads of it (a hint's)
// would make the compiler read it again.
struct layout {
	node *n;
	const uintptr_t *es;
	const uint8_t *bs;
	unsigned end;

	explicit layout(node *m) : n(m), es(entries(m)), bs(bytes(m)), end(end_pos(m)) {}
};

// A walk's caller reads each item it is handed, its key for the next step,
// and a cold item costs a trip to memory. A step's instructions keep the
// processor from seeing more than a step or two ahead, so the entry a few
// positions after the one a step lands on goes to the cache meanwhile: an
// item, or the leaf or node that holds the next ones. One entry a step, at
// the same distance, reaches every entry of a node walked in order; a search
// that goes down into a child fetches the one that far past the child's, a
// subtree it will reach soon where nodes are small or a filter skips. No
// branch: the node's end would mispredict one. The entry is not tested
// either: an empty slot's fetch of address 0 is dropped. Always inline: as
// a call, the compiler takes it for one without effect and drops it.
//
// Leaves: a step that may meet leaves fetches the first two items of a leaf
// there too, read from the leaf (an entry of another kind reads two zeros
// instead, with no branch on the kind, a coin toss where leaves are common).
// Where most slots hold two or three items, the leaf is all the step would
// fetch, and the items in it were each a wait of their own: at 2^17
// scattered items, walks by iterator and removal passes took 0.77 to 0.94
// of their time with them. Steps that cannot meet a leaf skip the loads
// (they cost the first removal pass about ten instructions an item).
//
// How far: the walk by callback (kFetchFar) fetches six entries on, the
// steps three, and those without a filter six as well (fetch_step). At 2^23
// items, where each entry is a trip to memory, six took the walk by
// callback over random keys to 0.90 of its time. Six alone took walks by
// iterator to 0.83 to 0.90 and the removal passes after the first to 0.91
// to 0.93 there too, but `keychurn`'s own run (16,511 items at its default)
// to 1.03 of its CPU time, in 600 runs taking turns: in a tree that small
// the entry three on is what a step waits for. Both distances cost that
// run nothing (0.998 and, the other way round, 1/0.996 in 600 runs) and
// took the walk by iterator at 2^23 to 0.81 to 0.90 and the second removal
// pass to 0.82 to 0.90; where the tree is cached the second fetch is waste,
// and the hot walk by iterator at 2^10 and 2^14 took 1.04 of its time. A
// choice of one distance from the tree's size cost as many instructions,
// and one fetch five on, in place of both, cost `keychurn`'s run 1.02 to
// 1.03 of its CPU time. A filtered step skips entries that do not match,
// so the entry six on is often one it never reaches: a filtered walk at
// 2^17 took 1.11 of its time with six.
constexpr unsigned kFetchAhead = 3, kFetchFar = 6;

template <bool Leaves = false, unsigned Ahead = kFetchAhead>
__attribute__((always_inline)) inline void fetch_next(const uintptr_t *es, unsigned pos, unsigned end)
{
	unsigned last = end - 1, at = pos + Ahead;
	uintptr_t e = es[at < last ? at : last];
	__builtin_prefetch(reinterpret_cast<const void *>(e & ~uintptr_t(7)));
	if (Leaves) {
		static const uintptr_t kNoItems[2] = {};
		const uintptr_t *in = is_leaf(e) ? leaf_ref(e).item : kNoItems;
		// Keeps the select a select: as a branch it mispredicted.
		__asm__("" : "+r"(in));
		__builtin_prefetch(reinterpret_cast<const void *>(in[0]));
		__builtin_prefetch(reinterpret_cast<const void *>(in[1]));
	}
}

// The fetch of a step that has landed at pos: without a filter (All), six
// entries on as well as three.
template <bool Leaves, bool All>
__attribute__((always_inline)) inline void fetch_step(const uintptr_t *es, unsigned pos, unsigned end)
{
	fetch_next<Leaves>(es, pos, end);
	if (All)
		fetch_next<false, kFetchFar>(es, pos, end);
}

// Whether n is a direct node with empty slots, whose entries the walks
// without a filter find from its bitmap.
inline bool has_gaps(const node *n)
{
	return is_direct(n) && n->count != kSlots;
}

// The first occupied slot of direct node n from slot pos on; kSlots when none.
inline unsigned next_occupied(const node *n, unsigned pos)
{
	unsigned w = pos >> 6;
	uint64_t bits = n->bitmap[w] & (~uint64_t(0) << (pos & 63));
	while (!bits) {
		if (++w == 4)
			return kSlots;
		bits = n->bitmap[w];
	}
	return w * 64 + unsigned(__builtin_ctzll(bits));
}

// The one forward search of the tree, in key order: the first item m lets
// through (All: every item) from position pos of n on, below n and, with
// Climb, on after n's subtree through its parents, into *out.
// Every ordered search and step runs through here, so an entry's kind is
// told in one order: items first, the common entry (an empty slot of a
// direct node tests as one), then the class test that nodes and leaves
// share, then nodes, then leaves. Shallow: a child node above shift 0
// answers unsure, for a step that looks only near its place. Without
// Leaves, a leaf answers leaf_met (see step_held).
template <bool All, bool Leaves, bool Climb, bool Shallow = false>
inline step scan(const layout &from, unsigned pos, const matcher &m, hit *out)
{
	node *n = from.n;
	node *const top = Climb ? nullptr : n;
	const uintptr_t *es = from.es;
	const uint8_t *bs = from.bs;
	unsigned end = from.end;
	for (;;) {
	enter:
		// Without a filter, the next entry of a direct node with empty
		// slots comes from its bitmap. Testing each entry for one
		// mispredicted at every run of empty slots, where they lie at
		// random: about once a step in a removal pass after the first,
		// which over consecutive keys from 2^17 to 2^23 items took 0.59 of
		// its time this way. A full node has none to skip, and a filter
		// tests every entry anyway.
		const bool gaps = All && has_gaps(n);
		for (; pos < end; pos++) {
			if (gaps && (pos = next_occupied(n, pos)) >= end)
				break;
			uintptr_t e = es[pos];
			if (is_item(e)) {
				if (e && (All || m.item(bs[pos]))) {
					fetch_step<Leaves, All>(es, pos, end);
					*out = {{n, pos, 0}, e};
					return step::found;
				}
				continue;
			}
			if (!All && !(bs[pos] & m.classes))
				continue;
			if (is_node(e)) {
				node *c = as_node(e);
				if (Shallow && c->shift != 0)
					return step::unsure;
				fetch_step<Leaves, All>(es, pos, end);
				n = c;
				es = entries(n);
				bs = bytes(n);
				end = end_pos(n);
				pos = first_pos(n);
				goto enter;  // the new node's own gaps
			}
			if (!Leaves)
				return step::leaf_met;
			if (unsigned sub = leaf_first<All>(e, 0, m)) {
				fetch_step<Leaves, All>(es, pos, end);
				*out = {{n, pos, sub}, leaf_ref(e).item[sub - 1]};
				return step::found;
			}
		}
		if (!Climb && n == top)
			return step::none;
		node *p = n->parent;
		if (!p)
			return step::none;
		pos = pos_in_parent(n) + 1;
		n = p;
		es = entries(n);
		bs = bytes(n);
		end = end_pos(n);
	}
}

// First matching item above key (strict) or not below it, searching the
// subtree of n, which spans key, then everything after it.
step find(node *n, uint64_t key, bool strict, const matcher &m, hit *out)
{
	unsigned pos;
	for (;;) {
		unsigned idx = slot_of(n, key);
		if (!find_slot(n, idx, &pos))
			break;
		uintptr_t e = entries(n)[pos];
		uint8_t b = bytes(n)[pos];
		if (!e)
			break;  // a hole: the scan from it steps over it
		if (is_node(e)) {
			if (b & m.classes) {
				n = as_node(e);
				continue;
			}
		} else if (is_leaf(e)) {
			if (b & m.classes) {
				if (unsigned sub = leaf_first_from(n, e, key, strict, m)) {
					*out = {{n, pos, sub}, leaf_ref(e).item[sub - 1]};
					return step::found;
				}
			}
		} else {
			uint64_t k = item_key(n, idx, pos, e);
			if ((strict ? k > key : k >= key) && m.item(b)) {
				*out = {{n, pos}, e};
				return step::found;
			}
		}
		pos++;
		break;
	}
	return scan<false, true, true>(layout(n), pos, m, out);
}

// Every entry below n in key order, for the walks that visit them all:
// v.item(e) for each item entry, v.leaf(e) for each leaf, v.done(n) for
// each node after its entries. Kinds are told in the order scan tells them.
// The visitor goes by value, so its words stay in registers across calls.
//
// A node above shift 0 fetches the entry a few positions on, as the steps
// of a walk do: the nodes and leaves below it are small blocks all over the
// heap, and the recursion reached each only when it got there, so the walk
// waited on them one at a time (at 2^17 random keys, a child of two to four
// items for every other entry). A node at shift 0 holds only items, which
// the processor reads ahead by itself, as the callback's reads do not hold
// up the loop.
//
// A direct node with empty slots is visited from its bitmap, as scan does,
// so no entry is tested for one: the hot walk at 2^17 took 0.93 of its time
// for `keychurn`'s keys and 0.88 for random ones.
template <class V>
void visit_all(node *n, V v)
{
	const uintptr_t *es = entries(n);
	const bool above_items = n->shift != 0;
	const unsigned end = end_pos(n);
	auto visit = [&](unsigned i) {
		uintptr_t e = es[i];
		if (above_items)
			fetch_next<false, kFetchFar>(es, i, end);
		if (is_item(e)) {
			if (e)
				v.item(e);
		} else if (is_node(e)) {
			visit_all(as_node(e), v);
		} else {
			v.leaf(e);
		}
	};
	if (has_gaps(n)) {
		for (unsigned w = 0; w < 4; w++)
			for (uint64_t bits = n->bitmap[w]; bits; bits &= bits - 1)
				visit(w * 64 + unsigned(__builtin_ctzll(bits)));
	} else {
		for (unsigned i = 0; i < end; i++)
			visit(i);
	}
	v.done(n);
}

// The callback walk. cb must not change the tree, so each node's layout is
// read once, not after every call.
struct walker {
	radix_tree *t;
	radix_tree_iterate_cb cb;
	void *arg;

	void item(uintptr_t e) const { cb(t, as_item(e), arg); }
	void leaf(uintptr_t e) const
	{
		leaf_ref l(e);
		for (unsigned k = 0; k < l.room && l.item[k]; k++)
			cb(t, as_item(l.item[k]), arg);
	}
	void done(node *) const {}
};

// Frees every node and leaf below, each node after what it holds.
struct freer {
	radix_tree *t;

	void item(uintptr_t) const {}
	void leaf(uintptr_t e) const { free_leaf(t, e); }
	void done(node *n) const { free_node(t, n); }
};

// it now holds the item h found.
inline void hold(radix_tree_it *it, const hit &h)
{
	it->item = as_item(h.item);
	it->node = h.at.n;
	set_hint(it->tree, h.at);
}

// Most steps of a walk stay in the current node at shift 0 or 8, or go on
// to the next one beside it, whose keys the nodes hold without reading the
// items: found there without the general search's set-up. False when the
// neighbourhood cannot tell, and nothing is changed then.
bool step_near(uint64_t key, radix_tree_it *it, const matcher &m)
{
	node *n = static_cast<node *>(it->node);
	if (n->shift > kLevelBits || !covers(n, key))
		return false;
	unsigned idx = slot_of(n, key), pos;
	if (find_slot(n, idx, &pos)) {
		uintptr_t e = entries(n)[pos];
		if (is_node(e))
			return false;
		if (is_leaf(e)) {
			if (bytes(n)[pos] & m.classes) {
				if (unsigned sub = leaf_first_from(n, e, key, it->item != nullptr, m)) {
					hold(it, {{n, pos, sub}, leaf_ref(e).item[sub - 1]});
					return true;
				}
			}
			pos++;
		} else if (e) {  // not a hole
			if (uint64_t k = item_key(n, idx, pos, e); it->item ? k <= key : k < key)
				pos++;
		}
	}
	hit h;
	step r = scan<false, true, false, true>(layout(n), pos, m, &h);
	if (r == step::none && n->parent)
		r = scan<false, true, false, true>(layout(n->parent), pos_in_parent(n) + 1, m, &h);
	if (r != step::found)
		return false;
	hold(it, h);
	return true;
}

// Kept out of line so that a step answered near the cached node does not pay
// the general search's register saves.
__attribute__((noinline)) KVO_RADIX_HOT int next_from(uint64_t key, radix_tree_it *it, const matcher &m);

// The caller's answer for a step that ended: found or none.
inline int answer(step r)
{
	return r == step::found ? 0 : -ENOENT;
}

// Leaves it at the item h (r found), or empty (r none).
int finish_step(radix_tree_it *it, step r, const hit &h)
{
	radix_tree *t = it->tree;
	if (r != step::found) {
		set_empty(t, it);
		return -ENOENT;
	}
	hold(it, h);
	it->stamp = t->stamp;
	return 0;
}

// A step from the held item, when the hint still has its position: the
// first item after it that m lets through (All: m lets every item through),
// found from there without a search. No address this computes depends on
// key, which is only compared with the held item's key, the one the caller
// has just read it from: a walk's caller then does not wait for that read, a
// cache miss when items are cold, before the step runs, and several such
// reads overlap. Found: it is at the item; none: it is empty; unsure:
// nothing was changed, the hint cannot tell.
//
// Without Leaves, a step from or through a leaf answers leaf_met instead
// and must start again with them, which it may: before it lands a step
// stores only the trail, which the step started again stores alike.
// Handling leaves costs registers, and a step that saves and restores them
// took half as long again in a walk over consecutive keys, so the callers
// take that path only for a step that needs it.
template <bool All, bool Leaves>
inline step step_held(uint64_t key, radix_tree_it *it, const matcher &m)
{
	radix_tree *t = it->tree;
	const position from = hint_of(t);
	radix_tree_item *held = it->item;
	// The hint's node is live whatever the iterator's stamp says, so an
	// iterator copied before a removal (a look-ahead one) still steps here.
	if (!held || !from.n)
		return step::unsure;
	if (!Leaves && from.sub)
		return step::leaf_met;
	const layout at(from.n);
	if (from.pos >= at.end)
		return step::unsure;
	// As hint_holds, with the node's layout kept for the search.
	uintptr_t he = at.es[from.pos];
	const uintptr_t want = reinterpret_cast<uintptr_t>(held);
	if (Leaves && from.sub ? !leaf_holds(he, from.sub - 1, want) : he != want)
		return step::unsure;
	if (held->key != key)
		return step::unsure;
	// The hint holds the item the step starts from: the trail names it
	// now, before the search, which then has the hint's words to spare.
	store_hint(t, kTrailWord, from);
	hit to;
	step r = step::none;
	// In a leaf, the items after the held one come first.
	if (Leaves && from.sub)
		if (unsigned sub = leaf_first<All>(he, from.sub, m))
			to = {{from.n, from.pos, sub}, leaf_ref(he).item[sub - 1]}, r = step::found;
	if (r != step::found)
		r = scan<All, Leaves, true>(at, from.pos + 1, m, &to);
	if (r == step::leaf_met)
		return r;
	if (r == step::none) {
		set_empty(t, it);
		return r;
	}
	// it->stamp may be older than to's node: the cached node then goes
	// unused, never wrongly trusted.
	hold(it, to);
	return r;
}

// Leaves it at e, the item at to, having stepped from the item at from, in
// the node whose entries es end at end.
inline bool land(radix_tree_it *it, const position &from, const position &to, uintptr_t e, const uintptr_t *es,
		 unsigned end)
{
	fetch_step<true, true>(es, to.pos, end);
	store_hint(it->tree, kTrailWord, from);
	hold(it, {to, e});
	return true;
}

// The quick step from the item at from, checked, to the next entry of its
// node when that is an item or a leaf; false, with nothing changed, when it
// is a child node or the node ends first.
inline bool land_after(radix_tree_it *it, const position &from, const uintptr_t *es, unsigned end)
{
	position to{from.n, from.pos + 1, 0};
	uintptr_t e;
	for (;; to.pos++) {
		if (to.pos >= end)
			return false;
		// A direct node's empty slots are 0; a packed node has none.
		if ((e = es[to.pos]))
			break;
	}
	if (is_node(e))
		return false;
	if (is_leaf(e)) {
		to.sub = 1;
		e = leaf_ref(e).item[0];  // a leaf's first item is never null
	}
	return land(it, from, to, e, es, end);
}

// A step without a filter from or to a leaf, in as few instructions as the
// hint allows: from the held item to the next item of its leaf, or to the
// next entry of its node when that is an item or a leaf. A walk's steps
// overlap their cold reads only as far as the processor sees ahead, so
// every instruction cut here lets more of them overlap (a filtered step
// gained nothing from a path like it). A step that meets a child node or
// the node's end first, or whose hint no longer holds the item, answers
// false having changed nothing, for step_held and the searches.
inline bool step_quick(uint64_t key, radix_tree_it *it)
{
	radix_tree *t = it->tree;
	radix_tree_item *held = it->item;
	const position from = hint_of(t);
	if (!held || !from.n)
		return false;
	node *n = from.n;
	const uintptr_t *es = entries(n);
	unsigned end = end_pos(n);
	if (from.pos >= end)
		return false;
	// As hint_holds, with the node's layout kept for the step.
	uintptr_t he = es[from.pos];
	unsigned sub = 0;
	if (from.sub) {
		if (!leaf_holds(he, from.sub - 1, reinterpret_cast<uintptr_t>(held)))
			return false;
		sub = leaf_first<true>(he, from.sub, kEverything);
	} else if (he != reinterpret_cast<uintptr_t>(held)) {
		return false;
	}
	if (held->key != key)
		return false;
	if (sub)
		return land(it, from, {n, from.pos, sub}, leaf_ref(he).item[sub - 1], es, end);
	return land_after(it, from, es, end);
}

// Every step that step_held cannot take: near the cached node, else from the
// root.
__attribute__((noinline)) KVO_RADIX_HOT int next_slow(uint64_t key, radix_tree_it *it, const matcher &m)
{
	radix_tree *t = it->tree;
	if (it->stamp == t->stamp && it->node != static_cast<const void *>(t) && it->node && m.classes &&
	    step_near(key, it, m))
		return 0;
	return next_from(key, it, m);
}

// A step without a filter that meets a leaf, on a path of its own: inline,
// its registers would burden every other step.
__attribute__((noinline)) KVO_RADIX_HOT int next_through_leaves(uint64_t key, radix_tree_it *it)
{
	if (step_quick(key, it))
		return 0;
	step r = step_held<true, true>(key, it, kEverything);
	return r == step::unsure ? next_slow(key, it, kEverything) : answer(r);
}

// The step from it, which holds the last item of the leaf that hint word w
// names (checked), on to the next entry of that node when that is an item
// or a leaf, as step_quick takes it, without checking the hint again: 6%
// fewer instructions in a walk at 2^17 `keychurn`'s keys. w is the word as
// the caller read and checked it, not the hint as it is now, which another
// reader's step may have moved since. One word rather than a position:
// passed a position, the caller saved twice as many registers.
__attribute__((noinline)) KVO_RADIX_HOT int next_after_leaf(uint64_t key, radix_tree_it *it, uintptr_t w)
{
	const position from = decode_hint(w);
	if (land_after(it, from, entries(from.n), end_pos(from.n)))
		return 0;
	return next_through_leaves(key, it);
}

// A step without a filter from an item of a leaf to the next item of that
// leaf, the step most common where slots hold two or three items. It reads
// the hint and the leaf alone, in few enough registers to save only two,
// and fetches nothing: the step that landed on the leaf fetched the entries
// three and six positions on, as this one would again. A step from the
// leaf's last item goes on to next_after_leaf, every other one to
// next_through_leaves.
__attribute__((noinline)) KVO_RADIX_HOT int next_in_leaf(uint64_t key, radix_tree_it *it)
{
	radix_tree *t = it->tree;
	const uintptr_t w = hint_word(t, kHeldWord);
	const position from = decode_hint(w);
	radix_tree_item *held = it->item;
	if (held && from.n && from.pos < end_pos(from.n)) {
		if (uintptr_t he = entries(from.n)[from.pos]; is_leaf(he)) {
			leaf_ref l(he);
			unsigned sub = from.sub;
			// sub - 1 wraps for a sub of 0, which names no item of a leaf.
			if (sub - 1 < l.room && l.item[sub - 1] == reinterpret_cast<uintptr_t>(held) && held->key == key) {
				if (sub == l.room || !l.item[sub])
					return next_after_leaf(key, it, w);
				store_hint(t, kTrailWord, from);
				it->item = as_item(l.item[sub]);
				it->node = from.n;
				set_hint(t, {from.n, from.pos, sub + 1});
				return 0;
			}
		}
	}
	return next_through_leaves(key, it);
}

// A step through a filter, kept apart so that a walk without one does not
// pay for building the matcher.
__attribute__((noinline)) KVO_RADIX_HOT int next_filtered(uint64_t key, radix_tree_it *it,
							    const radix_tree_tags *filter)
{
	matcher m(filter);
	step r = m.classes ? step_held<false, true>(key, it, m) : step::unsure;
	return r == step::unsure ? next_slow(key, it, m) : answer(r);
}

bool aligned(const radix_tree_item *item)
{
	return (reinterpret_cast<uintptr_t>(item) & (alignof(radix_tree_item) - 1)) == 0;
}

}  // namespace

extern "C" {

KVO_EXPORT int radix_tree_init(radix_tree *tree)
{
	if (!tree)
		return -EINVAL;
	std::memset(tree, 0, sizeof(*tree));
	return 0;
}

KVO_EXPORT void radix_tree_finit(radix_tree *tree)
{
	if (!tree)
		return;
	if (node *r = root_of(tree))
		visit_all(r, freer{tree});
	set_root(tree, nullptr);
	set_fresh(tree, nullptr, 0);
	std::memset(tree->tag_count, 0, sizeof(tree->tag_count));
	tree->stamp++;
}

KVO_EXPORT KVO_RADIX_HOT int radix_tree_lookup(radix_tree *tree, radix_tree_item *key_item, int create, radix_tree_it *it)
{
	if (!it)
		return -EINVAL;
	if (!tree) {
		*it = {};
		return -EINVAL;
	}
	set_empty(tree, it);
	if (!key_item || (create && !aligned(key_item)))
		return -EINVAL;
	uint64_t key = key_item->key;
	node *r = root_of(tree);
	if (create)
		return insert(tree, r, key_item, it);
	// The common case, kept apart from insertion so it stays short.
	if (!r || !covers(r, key))
		return 0;
	spot sp = descend(r, key);
	it->node = sp.n;
	if (sp.present) {
		uintptr_t e = entries(sp.n)[sp.pos];
		if (is_leaf(e)) {
			if (unsigned sub = leaf_find(sp.n, e, key)) {
				it->item = as_item(leaf_ref(e).item[sub - 1]);
				set_lookup_hint(tree, {sp.n, sp.pos, sub});
			}
		} else if (item_has_key(sp.n, sp.pos, e, key)) {
			it->item = as_item(e);
			set_lookup_hint(tree, {sp.n, sp.pos});
		}
	}
	return 0;
}

KVO_EXPORT KVO_RADIX_HOT int radix_tree_rm(radix_tree_it *it)
{
	// The trail first: a walk that removes as it goes removes the item
	// behind its look-ahead iterator, which the trail names, and a lookup
	// before a removal leaves the trail empty.
	const position at = locate_held<true>(it);
	if (!at.n)
		return -ENOENT;
	radix_tree *t = it->tree;
	set_fresh(t, nullptr, 0);
	if (at.sub) {
		uint8_t tag = at.tag();
		t->tag_count[tag]--;
		uint8_t lost = leaf_remove(t, at.n, at.pos, at.sub - 1);
		node *n = at.n;
		// A leaf that gave its last item to a node with no other entry
		// leaves that node with one item: it folds as after any removal.
		if (n->count == 1 && is_item(entries(n)[first_pos(n)]))
			n = settle(t, n, true);
		if (lost && n)
			propagate_remove(n, lost);
		it->node = t;
		it->stamp = t->stamp;
		return 0;
	}
	// From an end: only holes may lie before the first entry of a bitmap
	// node, and a removal among the first as many positions as it has
	// holes counts as one from its low end. Only asked where trim could
	// shrink the node either way, which a full node's removals never are.
	node *n = at.n;
	unsigned left = n->count - 1u;
	bool at_end = shrinks_off_end(n, left) &&
		      (at.pos == last_pos(n) || (is_direct(n) ? at.pos == first_slot(n) : at.pos <= n->holes));
	// A direct node that trim keeps is left with too many entries to fold
	// (settle has nothing to do) and no stamp moves: the removal is its
	// entry and the summaries above, at fixed offsets, which a pass over a
	// full node runs for most of its items.
	if (is_direct(n) && trim_keeps(n, left, at_end)) {
		uint8_t tag = direct_bytes(n)[at.pos];
		direct_remove(n, at.pos);
		t->tag_count[tag]--;
		propagate_remove(n, tag_class(tag));
		it->node = t;
		it->stamp = t->stamp;
		return 0;
	}
	uint8_t tag = bytes(n)[at.pos];
	remove_at(t, n, at.pos);
	t->tag_count[tag]--;
	// After the folds: a node folded away needs no summary of its own.
	if (node *m = settle(t, n, at_end))
		propagate_remove(m, tag_class(tag));
	it->node = t;
	it->stamp = t->stamp;
	return 0;
}

KVO_EXPORT KVO_RADIX_HOT int radix_tree_replace(radix_tree_it *it, radix_tree_item *new_item)
{
	if (!it || !it->item)
		return -ENOENT;
	if (!new_item || new_item->key != it->item->key || !aligned(new_item))
		return -EINVAL;
	const position at = locate_held(it);
	if (!at.n)
		return -ENOENT;
	set_fresh(it->tree, nullptr, 0);
	at.item() = reinterpret_cast<uintptr_t>(new_item);
	it->item = new_item;
	it->node = at.n;
	it->stamp = it->tree->stamp;
	return 0;
}

KVO_EXPORT KVO_RADIX_HOT int radix_tree_set_tags(radix_tree_it *it, uint8_t tag)
{
	const position at = locate_held(it);
	if (!at.n)
		return -ENOENT;
	radix_tree *t = it->tree;
	fresh_item fresh = fresh_of(t);
	set_fresh(t, nullptr, 0);
	uint8_t &slot_tag = at.tag();
	uint8_t old = slot_tag;
	it->node = at.n;
	it->stamp = t->stamp;
	if (old == tag)
		return 0;
	slot_tag = tag;
	t->tag_count[old]--;
	t->tag_count[tag]++;
	uint8_t was = tag_class(old), now = tag_class(tag);
	if (was == now)
		return 0;
	if (at.sub) {
		// The leaf's byte in n is the first summary.
		uint8_t &b = bytes(at.n)[at.pos];
		leaf_ref l(entries(at.n)[at.pos]);
		uint8_t cl = l.classes(l.count());
		bool gained = !(b & now), lost = !(cl & was);
		recount(at.n, b, cl);
		b = cl;
		if (gained)
			propagate_add(at.n, now);
		if (lost)
			drop_class(at.n, was, fresh, it->item);
		return 0;
	}
	recount(at.n, was, now);
	propagate_add(at.n, now);
	drop_class(at.n, was, fresh, it->item);
	return 0;
}

KVO_EXPORT KVO_RADIX_HOT uint8_t radix_tree_get_tags(radix_tree_it *it)
{
	const position at = locate_held(it);
	if (!at.n)
		return 0;
	return at.tag();
}

KVO_EXPORT KVO_RADIX_HOT int radix_tree_next_tags(uint64_t key, radix_tree_it *it, const radix_tree_tags *filter)
{
	if (!it || !it->tree)
		return -EINVAL;
	if (filter)
		return next_filtered(key, it, filter);
	// Before step_held sets up: a step from an item in a leaf goes
	// straight on to next_through_leaves.
	if (held_in_leaf(it->tree))
		return next_in_leaf(key, it);
	step r = step_held<true, false>(key, it, kEverything);
	if (r == step::leaf_met)
		return next_through_leaves(key, it);
	return r == step::unsure ? next_slow(key, it, kEverything) : answer(r);
}

}  // extern "C"

namespace {

__attribute__((noinline)) KVO_RADIX_HOT int next_from(uint64_t key, radix_tree_it *it, const matcher &m)
{
	radix_tree *t = it->tree;
	bool strict = it->item != nullptr;
	hit at;
	step r = step::none;
	if (m.classes && !(strict && key == UINT64_MAX)) {
		if (node *n = start_node(it, key))
			r = find(n, key, strict, m, &at);
		else if (node *root = root_of(t); root && key < root->prefix)
			r = scan<false, true, false>(layout(root), 0, m, &at);
	}
	return finish_step(it, r, at);
}

}  // namespace

extern "C" {

KVO_EXPORT void radix_tree_iterate(radix_tree *tree, radix_tree_iterate_cb cb, void *arg)
{
	if (!tree || !cb)
		return;
	if (node *r = root_of(tree))
		visit_all(r, walker{tree, cb, arg});
}

KVO_EXPORT uint64_t radix_tree_memory(const radix_tree *tree)
{
	return tree ? memory_of(tree) : 0;
}

}  // extern "C"
