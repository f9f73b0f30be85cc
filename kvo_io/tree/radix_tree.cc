// The radix tree: operations over the nodes of radix_tree_node.h.
//
// Every operation keeps the node invariants tabled in radix_tree_node.h.
// Two of them shape the tree: the root sits at the highest level where the
// stored keys differ, carrying the key bits above its span as its prefix, so
// keys that share their high bytes (a base plus a small index, consecutive
// keys) pay no levels for them; and every node but the root has at least two
// items below it, so a slot with a single item below it holds the item.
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
node *new_node(radix_tree *t, unsigned cap, unsigned shift, bool has_low = false)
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

// Both hints, each with its word in the tree's private words.
constexpr unsigned kHintWords[] = {kHeldWord, kTrailWord};

void free_node(radix_tree *t, node *n)
{
	// A hint names live nodes only (radix_tree_node.h).
	for (unsigned w : kHintWords)
		if (__atomic_load_n(&t->priv[w], __ATOMIC_RELAXED) == n)
			store_hint(t, w, nullptr, 0);
	t->dir_nodes--;
	set_memory(t, memory_of(t) - node_bytes(cap_of(n), n->has_low));
	kvo::radix_alloc::release(n);
}

// The entry at position pos of n now sits at position to of m: hints at it
// follow it.
void move_hints(radix_tree *t, node *n, unsigned pos, node *m, unsigned to)
{
	for (unsigned w : kHintWords)
		if (held_hint h = load_hint(t, w); h.n == n && h.pos == pos)
			store_hint(t, w, m, to);
}

// Position of child's entry in its parent.
unsigned pos_in_parent(const node *child)
{
	const node *p = child->parent;
	return pos_of_slot(p, slot_of(p, child->prefix));
}

// Points whatever referred to old (its parent's entry or the tree's root)
// at m instead.
void relink(radix_tree *t, node *old, node *m)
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
		unsigned i = Up ? len - 1 - k : k;
		es[i + to] = es[i + from];
		bs[i + to] = bs[i + from];
		if (low)
			ls[i + to] = ls[i + from];
	}
}

// Stores an entry in slot idx; returns its position.
unsigned insert_at(node *n, unsigned idx, uintptr_t e, uint8_t b, uint8_t low)
{
	unsigned pos = idx;
	if (is_direct(n)) {
		n->bitmap[idx >> 6] |= uint64_t(1) << (idx & 63);
	} else {
		pos = pos_of_slot(n, idx);
		shift_entries<true>(n, pos, n->count - pos);
		packed_mark(n, idx, pos);
	}
	entries(n)[pos] = e;
	bytes(n)[pos] = b;
	if (n->has_low)
		lows(n)[pos] = low;
	n->count++;
	return pos;
}

// Removes the entry at position pos.
void remove_at(node *n, unsigned pos)
{
	if (is_direct(n)) {
		n->bitmap[pos >> 6] &= ~(uint64_t(1) << (pos & 63));
		entries(n)[pos] = 0;
		bytes(n)[pos] = 0;
	} else {
		// Only the bitmap form needs the slot, worked out before the shift.
		unsigned idx = is_list(n) ? 0 : bitmap_slot_at(n, pos);
		shift_entries<false>(n, pos, n->count - pos - 1);
		packed_unmark(n, idx, pos);
	}
	n->count--;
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
			for (unsigned w = 0, sum = 0; w < 3; w++)
				m->before[w] = uint8_t(sum += popcount64(occ[w]));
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
node *resize(radix_tree *t, node *n, unsigned cap)
{
	node *m = new_node(t, cap, n->shift, n->has_low);
	if (!m)
		return nullptr;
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
	if (n->shift > 0) {
		// Read m's layout once: its fields are bytes, which the compiler
		// must take each parent store to have changed.
		const uintptr_t *es = entries(m);
		for (unsigned i = 0, end = end_pos(m); i < end; i++)
			if (is_node(es[i]))
				as_node(es[i])->parent = m;
	}
	for (unsigned w : kHintWords)
		if (held_hint h = load_hint(t, w); h.n == n && h.pos < end_pos(n))
			store_hint(t, w, m, pos_of_slot(m, slot_at_pos(n, h.pos)));
	relink(t, n, m);
	free_node(t, n);
	t->stamp++;
	return m;
}

// Searched from the high end: removals in ascending key order, the usual
// way a caller drains a tree, empty a node's low end first, so a search from
// there would cross ever more entries without the class.
bool has_class(node *n, uint8_t c)
{
	const uintptr_t *es = entries(n);
	const uint8_t *bs = bytes(n);
	if (is_direct(n)) {
		for (unsigned i = kSlots; i-- > 0;)
			if (es[i] && entry_classes(es[i], bs[i]) & c)
				return true;
		return false;
	}
	for (unsigned i = n->count; i-- > 0;)
		if (entry_classes(es[i], bs[i]) & c)
			return true;
	return false;
}

// Adds class c to the summaries above n. Summaries above a node hold all of
// its classes, so the walk stops at the first one that already has c.
void propagate_add(node *n, uint8_t c)
{
	while (node *p = n->parent) {
		uint8_t &b = bytes(p)[pos_in_parent(n)];
		if (b & c)
			return;
		b |= c;
		n = p;
	}
}

// Drops class c from the summaries above n as far as nothing below them
// carries it any more.
void propagate_remove(node *n, uint8_t c)
{
	while (node *p = n->parent) {
		if (has_class(n, c))
			return;
		bytes(p)[pos_in_parent(n)] &= uint8_t(~c);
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

// Where the item an iterator holds is stored. Only removal needs the slot,
// so it is worked out there from the position.
struct place {
	node *n = nullptr;
	unsigned pos = 0;
};

// Past the hint, small nodes are searched for the item by its address: no
// need to read the item's key, a cache miss when the caller's items are cold.
constexpr unsigned kScanMax = 16;
// Entries before the hint's position searched for the held item.
constexpr unsigned kBackMax = 16;

// Whether the hint h has the item entry want; the hint's node is live, its
// position only a guess: past a packed node's count lie stale entries.
inline bool hint_holds(held_hint h, uintptr_t want)
{
	return h.n && h.pos < end_pos(h.n) && entries(h.n)[h.pos] == want;
}

bool locate_held(const radix_tree_it *it, place *at)
{
	if (!it || !it->item || !it->tree)
		return false;
	radix_tree *t = it->tree;
	uintptr_t want = reinterpret_cast<uintptr_t>(it->item);
	// The hints hold whatever the stamp says: the held one after a lookup
	// or step, the trail when a look-ahead iterator has stepped past the
	// item.
	held_hint h = hint_of(t);
	if (hint_holds(h, want)) {
		*at = {h.n, h.pos};
		return true;
	}
	if (held_hint tr = trail_of(t); hint_holds(tr, want)) {
		*at = {tr.n, tr.pos};
		return true;
	}
	if (h.n && h.pos < end_pos(h.n)) {
		// Shortly before the held hint: a walk that looks ahead more
		// than one item leaves it a few entries past the item.
		const uintptr_t *es = entries(h.n);
		for (unsigned p = h.pos, stop = h.pos > kBackMax ? h.pos - kBackMax : 0; p-- > stop;) {
			if (es[p] == want) {
				*at = {h.n, p};
				return true;
			}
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
			if (hits) {
				*at = {n, unsigned(__builtin_ctz(hits))};
				return true;
			}
		}
	}
	uint64_t key = it->item->key;
	node *n = start_node(it, key);
	if (!n)
		return false;
	spot sp = descend(n, key);
	if (!sp.present || entries(sp.n)[sp.pos] != reinterpret_cast<uintptr_t>(it->item))
		return false;
	*at = {sp.n, sp.pos};
	set_hint(t, sp.n, sp.pos);
	return true;
}

// --- insertion ------------------------------------------------------------

// Empty tree: a lone item's root, at shift 0 under the key's own prefix.
node *plant(radix_tree *t, radix_tree_item *x)
{
	node *r = new_node(t, 1, 0);
	if (!r)
		return nullptr;
	r->prefix = x->key & ~span_mask(0);
	set_hint(t, r, insert_at(r, slot_of(r, x->key), reinterpret_cast<uintptr_t>(x), 0, uint8_t(x->key)));
	set_root(t, r);
	return r;
}

// A chain of levels nodes from shift top down, one level apart, each under
// the last at key's slot with class set classes; the node at made[wide]
// gets room for two entries, the others for one. False, with nothing made,
// when memory runs out.
bool make_chain(radix_tree *t, node **made, unsigned levels, unsigned top, unsigned wide, uint64_t key,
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
node *grow(radix_tree *t, node *r, radix_tree_item *x)
{
	unsigned top = shift_for(x->key ^ r->prefix);
	if (unsigned fp = first_pos(r); r->count == 1 && !is_node(entries(r)[fp])) {
		// A lone item needs no chain under the new root: both sit in it.
		node *m = new_node(t, 2, top);
		if (!m)
			return nullptr;
		uint64_t ky = item_key(r, first_slot(r), fp, entries(r)[fp]);
		m->prefix = x->key & ~span_mask(top);
		move_hints(t, r, fp, m, insert_at(m, slot_of(m, ky), entries(r)[fp], bytes(r)[fp], uint8_t(ky)));
		set_hint(t, m, insert_at(m, slot_of(m, x->key), reinterpret_cast<uintptr_t>(x), 0, uint8_t(x->key)));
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
	set_hint(t, made[0], insert_at(made[0], slot_of(made[0], x->key), reinterpret_cast<uintptr_t>(x), 0, uint8_t(x->key)));
	set_root(t, made[0]);
	return made[0];
}

// The slot for x in n (at pos) holds item y: a chain of nodes takes both,
// down to the level where their keys part. Returns the node that holds x.
node *split(radix_tree *t, node *n, unsigned idx, unsigned pos, radix_tree_item *x)
{
	uintptr_t y = entries(n)[pos];
	uint8_t ytag = bytes(n)[pos];
	uint64_t kx = x->key, ky = item_key(n, idx, pos, y);
	unsigned levels = 1;
	for (unsigned s = n->shift - kLevelBits; ((kx ^ ky) >> s & (kSlots - 1)) == 0; s -= kLevelBits)
		levels++;
	node *made[8];
	uint8_t classes = uint8_t(tag_class(ytag) | tag_class(0));
	if (!make_chain(t, made, levels, n->shift - kLevelBits, levels - 1, kx, classes))
		return nullptr;
	made[0]->parent = n;
	node *bottom = made[levels - 1];
	insert_at(bottom, slot_of(bottom, ky), y, ytag, uint8_t(ky));
	unsigned xpos = insert_at(bottom, slot_of(bottom, kx), reinterpret_cast<uintptr_t>(x), 0, uint8_t(kx));
	move_hints(t, n, pos, bottom, 1 - xpos);  // bottom holds the two alone
	set_hint(t, bottom, xpos);
	entries(n)[pos] = from_node(made[0]);
	bytes(n)[pos] = classes;
	return bottom;
}

// The inserting lookup of radix_tree_lookup: finds x's key from root r
// (null for an empty tree) and stores x when the key is absent. it is empty
// on entry and is set as radix_tree_lookup describes.
int insert(radix_tree *t, node *r, radix_tree_item *x, radix_tree_it *it)
{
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
			if (item_has_key(n, pos, e, key)) {
				it->item = as_item(e);
				set_hint(t, n, pos);
				return 0;
			}
			home = split(t, n, idx, pos, x);
			changed = n;
		} else {
			if (n->count == cap_of(n))
				n = resize(t, n, cap_for(n->count + 1u));
			if (n) {
				set_hint(t, n, insert_at(n, idx, reinterpret_cast<uintptr_t>(x), 0, uint8_t(key)));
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
	propagate_add(changed, tag_class(0));
	it->item = x;
	it->node = home;
	it->stamp = t->stamp;
	return 0;
}

// --- removal --------------------------------------------------------------

// Gives a node that has emptied out half its room a smaller block, with a
// quarter to spare. A node drained in key order, as a removal pass drains it,
// then moves a few times rather than every few removals. A direct node waits
// until it is three quarters empty: removing from it writes one entry, while
// the packed block it would move to shifts its whole tail for each removal
// at its low end, where a pass drains it. Failing to get a block is
// harmless: the node just keeps its room.
node *trim(radix_tree *t, node *n)
{
	unsigned c = n->count;
	if (is_direct(n) ? 4 * c + 4 > kSlots : 2 * c + 2 > cap_of(n))
		return n;
	node *m = resize(t, n, cap_for(c + c / 4 + 1));
	return m ? m : n;
}

// The root lost an entry: a root left with one child hands the tree to it,
// and one left with a lone item sinks to shift 0 under that item's prefix.
void shrink_root(radix_tree *t, node *r)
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
		} else {
			if (r->shift == 0)
				break;
			uint8_t b = bytes(r)[pos];
			uint64_t key = item_key(r, idx, pos, e);
			remove_at(r, pos);
			r->shift = 0;
			r->prefix = key & ~span_mask(0);
			move_hints(t, r, pos, r, insert_at(r, uint8_t(key), e, b, uint8_t(key)));
		}
		t->stamp++;
	}
	trim(t, r);
}

// After an entry left n: nodes left with a single item give it to their
// parent, and the root drops levels it no longer needs. Returns the node
// that now holds what was left of n, whose summaries above may still carry
// the class of the entry that left; null when that is the root.
node *settle(radix_tree *t, node *n)
{
	for (;;) {
		if (!n->parent) {
			shrink_root(t, n);
			return nullptr;
		}
		unsigned fp = first_pos(n);
		if (n->count != 1 || is_node(entries(n)[fp]))
			return trim(t, n);
		node *p = n->parent;
		unsigned pos = pos_in_parent(n);
		entries(p)[pos] = entries(n)[fp];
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
			classes |= tag_class(v);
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

struct hit {
	radix_tree_item *item = nullptr;
	node *n = nullptr;
	unsigned pos = 0;
};

// First matching item at or after position pos of n, in key order.
hit first_from(node *n, unsigned pos, const matcher &m)
{
	const uintptr_t *es = entries(n);
	const uint8_t *bs = bytes(n);
	for (unsigned end = end_pos(n); pos < end; pos++) {
		uintptr_t e = es[pos];
		if (!e)
			continue;
		if (is_node(e)) {
			if (bs[pos] & m.classes) {
				hit h = first_from(as_node(e), 0, m);
				if (h.item)
					return h;
			}
		} else if (m.item(bs[pos])) {
			return {as_item(e), n, pos};
		}
	}
	return {};
}

// First matching item at or after position pos of n, in key order, in n's
// subtree and then everything after it.
hit first_after(node *n, unsigned pos, const matcher &m)
{
	for (;;) {
		hit h = first_from(n, pos, m);
		if (h.item)
			return h;
		node *p = n->parent;
		if (!p)
			return {};
		pos = pos_in_parent(n) + 1;
		n = p;
	}
}

// First matching item above key (strict) or not below it, searching the
// subtree of n, which spans key, then everything after it.
hit find(node *n, uint64_t key, bool strict, const matcher &m)
{
	unsigned pos;
	for (;;) {
		unsigned idx = slot_of(n, key);
		if (!find_slot(n, idx, &pos))
			break;
		uintptr_t e = entries(n)[pos];
		uint8_t b = bytes(n)[pos];
		if (is_node(e)) {
			if (b & m.classes) {
				n = as_node(e);
				continue;
			}
		} else {
			uint64_t k = item_key(n, idx, pos, e);
			if ((strict ? k > key : k >= key) && m.item(b))
				return {as_item(e), n, pos};
		}
		pos++;
		break;
	}
	return first_after(n, pos, m);
}

void walk(radix_tree *t, node *n, radix_tree_iterate_cb cb, void *arg)
{
	for (unsigned i = 0, end = end_pos(n); i < end; i++) {
		uintptr_t e = entries(n)[i];
		if (is_node(e))
			walk(t, as_node(e), cb, arg);
		else if (e)
			cb(t, as_item(e), arg);
	}
}

void free_subtree(radix_tree *t, node *n)
{
	if (n->shift > 0)
		for (unsigned i = 0, end = end_pos(n); i < end; i++)
			if (is_node(entries(n)[i]))
				free_subtree(t, as_node(entries(n)[i]));
	free_node(t, n);
}

enum class near { found, none, unsure };

// The first item m lets through from position pos of n on, looking into
// children at shift 0 only: found (it holds the item and its node), none
// (n has no such item from pos on) or unsure (a deeper child was in the way).
near scan_near(node *n, unsigned pos, const matcher &m, radix_tree_it *it)
{
	const uintptr_t *es = entries(n);
	const uint8_t *bs = bytes(n);
	for (unsigned end = end_pos(n); pos < end; pos++) {
		uintptr_t e = es[pos];
		if (!e)
			continue;
		if (!is_node(e)) {
			if (m.item(bs[pos])) {
				it->item = as_item(e);
				it->node = n;
				set_hint(it->tree, n, pos);
				return near::found;
			}
			continue;
		}
		node *c = as_node(e);
		if (c->shift != 0)
			return near::unsure;
		if (!(bs[pos] & m.classes))
			continue;
		const uint8_t *cbs = bytes(c);
		for (unsigned q = 0, cend = end_pos(c); q < cend; q++) {
			if (entries(c)[q] && m.item(cbs[q])) {
				it->item = as_item(entries(c)[q]);
				it->node = c;
				set_hint(it->tree, c, q);
				return near::found;
			}
		}
	}
	return near::none;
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
		uint64_t k = item_key(n, idx, pos, e);
		if (it->item ? k <= key : k < key)
			pos++;
	}
	near r = scan_near(n, pos, m, it);
	if (r == near::none && n->parent)
		r = scan_near(n->parent, pos_in_parent(n) + 1, m, it);
	return r == near::found;
}

// Kept out of line so that a step answered near the cached node does not pay
// the general search's register saves.
__attribute__((noinline)) KVO_RADIX_HOT int next_from(uint64_t key, radix_tree_it *it, const matcher &m);

// Leaves it at h's item, or empty when there is none.
int finish_step(radix_tree_it *it, const hit &h)
{
	radix_tree *t = it->tree;
	if (!h.item) {
		set_empty(t, it);
		return -ENOENT;
	}
	it->item = h.item;
	it->node = h.n;
	it->stamp = t->stamp;
	set_hint(t, h.n, h.pos);
	return 0;
}

// A step from the held item, when the hint still has its position: the
// first item after it that m lets through (All: m lets every item through),
// found from there without a search. No address this computes depends on
// key, which is only compared with the held item's key, the one the caller
// has just read it from: a walk's caller then does not wait for that read, a
// cache miss when items are cold, before the step runs, and several such
// reads overlap. Returns 0 with it at the item found, -ENOENT with it empty
// when there is none, and 1, with nothing changed, when the hint cannot tell.
template <bool All>
inline int step_held(uint64_t key, radix_tree_it *it, const matcher &m)
{
	radix_tree *t = it->tree;
	held_hint h = hint_of(t);
	radix_tree_item *held = it->item;
	// The hint's node is live whatever the iterator's stamp says, so an
	// iterator copied before a removal (a look-ahead one) still steps here.
	if (!held || !h.n)
		return 1;
	node *n = h.n;
	const uintptr_t *es = entries(n);
	const uint8_t *bs = bytes(n);
	unsigned end = end_pos(n);
	// As hint_holds, with the node's layout kept for the scan.
	if (h.pos >= end || es[h.pos] != reinterpret_cast<uintptr_t>(held) || held->key != key)
		return 1;
	// Stored only once the step is over: a byte store in between would make
	// the compiler read the node's layout again.
	const held_hint from = h;
	unsigned pos = h.pos + 1;
	for (;; es = entries(n), bs = bytes(n), end = end_pos(n)) {
		for (; pos < end; pos++) {
			uintptr_t e = es[pos];
			if (!e)
				continue;  // only a direct node has empty slots
			if (is_node(e)) {
				if (!All && !(bs[pos] & m.classes))
					continue;
				n = as_node(e);
				es = entries(n);
				bs = bytes(n);
				end = end_pos(n);
				pos = first_pos(n) - 1;  // the loop's step brings it back
				continue;
			}
			if (All || m.item(bs[pos])) {
				it->item = as_item(e);
				// it->stamp may be older than n: the cached node then
				// goes unused, never wrongly trusted.
				it->node = n;
				set_hint(t, n, pos);
				set_trail(t, from.n, from.pos);
				return 0;
			}
		}
		node *p = n->parent;
		if (!p) {
			set_trail(t, from.n, from.pos);
			set_empty(t, it);
			return -ENOENT;
		}
		pos = pos_in_parent(n) + 1;
		n = p;
	}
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

// A step through a filter, kept apart so that a walk without one does not
// pay for building the matcher.
__attribute__((noinline)) KVO_RADIX_HOT int next_filtered(uint64_t key, radix_tree_it *it,
							    const radix_tree_tags *filter)
{
	matcher m(filter);
	int r = m.classes ? step_held<false>(key, it, m) : 1;
	return r <= 0 ? r : next_slow(key, it, m);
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
		free_subtree(tree, r);
	set_root(tree, nullptr);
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
		if (item_has_key(sp.n, sp.pos, e, key)) {
			it->item = as_item(e);
			set_hint(tree, sp.n, sp.pos);
		}
	}
	return 0;
}

KVO_EXPORT KVO_RADIX_HOT int radix_tree_rm(radix_tree_it *it)
{
	place at;
	if (!locate_held(it, &at))
		return -ENOENT;
	radix_tree *t = it->tree;
	uint8_t tag = bytes(at.n)[at.pos];
	remove_at(at.n, at.pos);
	// Entries after the removed one moved down: a hint among them (a
	// look-ahead iterator's) follows its entry.
	if (!is_direct(at.n))
		for (unsigned w : kHintWords)
			if (held_hint h = load_hint(t, w); h.n == at.n && h.pos > at.pos)
				store_hint(t, w, at.n, h.pos - 1);
	t->tag_count[tag]--;
	// After the folds: a node folded away needs no summary of its own.
	if (node *n = settle(t, at.n))
		propagate_remove(n, tag_class(tag));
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
	place at;
	if (!locate_held(it, &at))
		return -ENOENT;
	entries(at.n)[at.pos] = reinterpret_cast<uintptr_t>(new_item);
	it->item = new_item;
	it->node = at.n;
	it->stamp = it->tree->stamp;
	return 0;
}

KVO_EXPORT KVO_RADIX_HOT int radix_tree_set_tags(radix_tree_it *it, uint8_t tag)
{
	place at;
	if (!locate_held(it, &at))
		return -ENOENT;
	radix_tree *t = it->tree;
	uint8_t old = bytes(at.n)[at.pos];
	it->node = at.n;
	it->stamp = t->stamp;
	if (old == tag)
		return 0;
	bytes(at.n)[at.pos] = tag;
	t->tag_count[old]--;
	t->tag_count[tag]++;
	uint8_t was = tag_class(old), now = tag_class(tag);
	if (was != now) {
		propagate_add(at.n, now);
		propagate_remove(at.n, was);
	}
	return 0;
}

KVO_EXPORT KVO_RADIX_HOT uint8_t radix_tree_get_tags(radix_tree_it *it)
{
	place at;
	if (!locate_held(it, &at))
		return 0;
	return bytes(at.n)[at.pos];
}

KVO_EXPORT KVO_RADIX_HOT int radix_tree_next_tags(uint64_t key, radix_tree_it *it, const radix_tree_tags *filter)
{
	if (!it || !it->tree)
		return -EINVAL;
	if (filter)
		return next_filtered(key, it, filter);
	int r = step_held<true>(key, it, kEverything);
	return r <= 0 ? r : next_slow(key, it, kEverything);
}

}  // extern "C"

namespace {

__attribute__((noinline)) KVO_RADIX_HOT int next_from(uint64_t key, radix_tree_it *it, const matcher &m)
{
	radix_tree *t = it->tree;
	bool strict = it->item != nullptr;
	hit h;
	if (m.classes && !(strict && key == UINT64_MAX)) {
		if (node *n = start_node(it, key))
			h = find(n, key, strict, m);
		else if (node *r = root_of(t); r && key < r->prefix)
			h = first_from(r, 0, m);
	}
	return finish_step(it, h);
}

}  // namespace

extern "C" {

KVO_EXPORT void radix_tree_iterate(radix_tree *tree, radix_tree_iterate_cb cb, void *arg)
{
	if (!tree || !cb)
		return;
	if (node *r = root_of(tree))
		walk(tree, r, cb, arg);
}

KVO_EXPORT uint64_t radix_tree_memory(const radix_tree *tree)
{
	return tree ? memory_of(tree) : 0;
}

}  // extern "C"
