// Recounts a radix tree from its nodes and checks every shape rule that the
// operations rely on; used by tests only, never on a hot path.
#include "tree_inspect.h"

#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "tree/radix_tree_node.h"

namespace kvo::radix {
namespace {

// Carries the state of one walk over one tree: visit and visit_leaf meet items in ascending slot
// order, so last_key, zeros and leaves_in run across node boundaries, and check_pages can only
// judge leaves_in once the walk is done.
struct inspector {
	shape_report &r;
	// Tells "no key seen yet" apart from a last key of 0, so a first item with key 0 is not
	// reported as out of order.
	bool have_last = false;
	uint64_t last_key = 0;
	std::unordered_set<const node *> reached;  // every node visited
	std::unordered_map<const leaf_page *, unsigned> leaves_in;  // leaves met, by page
	// The fresh item (H2): where it was met and the items of tag value 0
	// below that node.
	const radix_tree_item *fresh = nullptr;
	const node *fresh_node = nullptr;
	unsigned fresh_depth = 0;
	uint8_t fresh_tag = 0;
	uint64_t zeros = 0, fresh_zeros = 0;

	explicit inspector(shape_report &rep, const radix_tree_item *f) : r(rep), fresh(f) {}

	// An item of node n (at depth), in a leaf there or not.
	void note(const node *n, unsigned depth, uintptr_t e, uint8_t tag)
	{
		zeros += tag == 0;
		if (as_item(e) == fresh) {
			fresh_node = n;
			fresh_depth = depth;
			fresh_tag = tag;
		}
	}

	// Later faults are dropped, but the walk goes on, so the counters still cover what can be
	// reached after the first fault.
	void fail(const node *n, const char *what)
	{
		if (!r.fault.empty())
			return;
		char buf[160];
		std::snprintf(buf, sizeof(buf), "node %p (shift %u, prefix %#llx): %s", static_cast<const void *>(n),
			      n->shift, static_cast<unsigned long long>(n->prefix), what);
		r.fault = buf;
	}

	// The comparison is strict and spans the whole tree, so a key stored twice fails as well as
	// one in the wrong order.
	void see(const node *n, uint64_t key, uint8_t tag)
	{
		if (have_last && key <= last_key)
			fail(n, "I4 keys out of order");
		have_last = true;
		last_key = key;
		r.tag_count[tag]++;
	}

	// The leaf e in slot idx of n; returns its items' classes and counts
	// them into *items.
	uint8_t visit_leaf(const node *n, unsigned idx, uintptr_t e, unsigned depth, uint64_t *items)
	{
		leaf_ref l(e);
		r.nodes++;
		r.leaves++;
		const leaf_page *pg = page_of(l.item);
		leaves_in[pg]++;
		uintptr_t off = reinterpret_cast<uintptr_t>(l.item) - reinterpret_cast<uintptr_t>(pg);
		// The test against kPageHeader comes before the subtractions, which are unsigned and would
		// wrap for an offset inside the header.
		if (pg->room != l.room || off < kPageHeader || (off - kPageHeader) % cell_bytes(l.room) ||
		    (off - kPageHeader) / cell_bytes(l.room) >= cells_per_page(l.room))
			fail(n, "P1 leaf does not start a cell of a page of its room");
		if (depth > r.height)
			r.height = depth;
		if (!holds_leaves(n->shift))
			fail(n, "L1 leaf in a node at shift 0 or 16");
		unsigned c = 0;
		while (c < l.room && l.item[c])
			c++;
		for (unsigned k = c; k < l.room; k++)
			if (l.item[k] || l.low()[k] || l.tag()[k])
				fail(n, "L2 leaf items not packed, or an unused one not cleared");
		if (c < 2)
			fail(n, "L3 leaf holds fewer than two items");
		uint8_t classes = 0;
		for (unsigned k = 0; k < c; k++) {
			if (k && l.low()[k] <= l.low()[k - 1])
				fail(n, "L4 leaf bytes not ascending");
			uint64_t key = as_item(l.item[k])->key;
			if (!covers(n, key) || slot_of(n, key) != idx || leaf_byte(n, key) != l.low()[k])
				fail(n, "L4 leaf item's key is not in its slot with its leaf byte");
			see(n, key, l.tag()[k]);
			// The caller passed the leaf's own depth, one more than that of n, while the fresh
			// item is recorded at the depth of the node holding the leaf.
			note(n, depth - 1, l.item[k], l.tag()[k]);
			classes |= tag_class(l.tag()[k]);
		}
		*items += c;
		return classes;
	}

	// Returns the classes below n and counts its items into *items. Each
	// fault names its row of the invariant table in radix_tree_node.h.
	uint8_t visit(node *n, unsigned depth, uint64_t *items)
	{
		r.nodes++;
		reached.insert(n);
		uint64_t zeros_before = zeros;
		r.bytes += node_bytes(cap_of(n), n->has_low);
		if (depth > r.height)
			r.height = depth;
		if (n->count == 0 || n->count > cap_of(n))
			fail(n, "N1 count out of range");
		if (n->shift % kLevelBits || n->shift > kTopShift)
			fail(n, "N2 bad shift");
		if (n->prefix & span_mask(n->shift))
			fail(n, "N3 prefix has bits inside the span");
		if (n->shift > 0 && !n->has_low)
			fail(n, "N4 no low key bytes above shift 0");
		if (is_list(n)) {
			r.list_nodes++;
			// The bound kListMax keeps the reads inside the slot list even when count itself is
			// broken.
			for (unsigned p = 1; p < n->count && p < kListMax; p++)
				if (lin_slot(n, p) <= lin_slot(n, p - 1))
					fail(n, "F1 slot list not ascending");
		}
		unsigned holes = 0;
		if (!is_list(n)) {
			r.bitmap_nodes++;
			unsigned bits = 0;
			for (uint64_t w : n->bitmap)
				bits += popcount64(w);
			// Outside direct nodes a removed entry may leave a hole: its bitmap bit stays set
			// while the entry at that position is null, so bits counts entries and holes together.
			if (!is_direct(n)) {
				for (unsigned p = 0; p < bits && p < cap_of(n); p++) {
					if (entries(n)[p])
						continue;
					holes++;
					if (bytes(n)[p] || (n->has_low && lows(n)[p]))
						fail(n, "F6 a hole of a bitmap node not cleared");
				}
				unsigned leading = 0;
				while (leading < bits && leading < cap_of(n) && !entries(n)[leading])
					leading++;
				// Holes must all lead once they are as many as the entries, may not sit beside a
				// lone entry, and may not come last. With 5 bits and 2 entries, the 3 holes must
				// be positions 0 to 2; with 3 entries, the 2 holes may be anywhere but position 4.
				if (holes && ((holes >= n->count && leading != holes) || n->count == 1 ||
					      (bits <= cap_of(n) && !entries(n)[bits - 1])))
					fail(n, "F6 holes as many as the entries but not all first, beside a lone entry, or last");
			}
			if (bits != n->count + holes)
				fail(n, "F2 bitmap and count disagree");
			r.holes += holes;
			if (!is_direct(n)) {
				// Each stored count includes the words up to and including the one checked. Words
				// with 3, 2 and 4 bits need before[0] == 5 and before[1] == 9; nothing is compared
				// for the first word.
				for (unsigned w = 0, sum = 0; w < 3; w++)
					if (sum += popcount64(n->bitmap[w]); w > 0 && n->before[w - 1] != sum)
						fail(n, "F3 running counts of the bitmap words wrong");
			} else {
				r.direct_nodes++;
				for (unsigned idx = 0; idx < kSlots; idx++)
					if (!bitmap_test(n, idx) && (entries(n)[idx] || bytes(n)[idx]))
						fail(n, "F4 empty slot of a direct node not cleared");
			}
		}
		if (n->holes != holes)
			fail(n, "F6 holes byte is not the count of holes");
		uint8_t classes = 0;
		uint64_t below = 0, counts = 0;
		unsigned pos = 0;
		// Holes count as seen because their slots still read as occupied in the bitmap; leaving
		// them out would end the loop before the last entries.
		for (unsigned idx = 0, seen = 0; idx < kSlots && seen < n->count + holes; idx++) {
			if (!slot_occupied(n, idx))
				continue;
			seen++;
			pos = is_direct(n) ? idx : seen - 1;
			if (pos_of_slot(n, idx) != pos || slot_at_pos(n, pos) != idx)
				fail(n, "F5 position of an occupied slot wrong");
			uintptr_t e = entries(n)[pos];
			uint8_t b = bytes(n)[pos];
			// A hole has had its position checked by now, but has no class or item to add.
			if (holes && !e)
				continue;
			counts += kClassSpreads.of[entry_classes(e, b)];
			if (is_node(e)) {
				node *c = as_node(e);
				if (n->shift == 0) {
					fail(n, "C1 child below shift 0");
					continue;
				}
				if (c->parent != n)
					fail(c, "C2 parent pointer wrong");
				if (e != from_node(c))
					fail(c, "C3 direct mark in parent entry wrong");
				if (c->shift + kLevelBits != n->shift)
					fail(c, "C4 shift not one level below parent");
				// A child's prefix is the parent's plus the slot index at the parent's shift: slot
				// 3 of a node at shift 16 adds 0x30000.
				if (c->prefix != (n->prefix | uint64_t(idx) << n->shift))
					fail(c, "C5 prefix does not match its slot");
				uint64_t sub = 0;
				uint8_t got = visit(c, depth + 1, &sub);
				if (got != b)
					fail(c, "C6 class summary in parent is not exact");
				if (sub < 2)
					fail(c, "C7 node holds fewer than two items");
				classes |= got;
				below += sub;
			} else if (is_leaf(e)) {
				uint64_t sub = 0;
				uint8_t got = visit_leaf(n, idx, e, depth + 1, &sub);
				if (got != b)
					fail(n, "L5 class summary of a leaf is not exact");
				classes |= got;
				below += sub;
			} else {
				radix_tree_item *item = as_item(e);
				if (!item) {
					fail(n, "I1 null item");
					continue;
				}
				if (!covers(n, item->key) || slot_of(n, item->key) != idx)
					fail(n, "I2 item key outside its slot");
				if (n->has_low && lows(n)[pos] != uint8_t(item->key))
					fail(n, "I3 low key byte wrong");
				see(n, item->key, b);
				note(n, depth, e, b);
				classes |= tag_class(b);
				below++;
			}
		}
		if (counts_classes(n) && n->counts != counts)
			fail(n, "F7 class counts are not the entries of each class");
		// zeros has grown by the tag value 0 items of this whole subtree, so the difference is
		// what lies at or below the fresh item's node.
		if (fresh_node == n)
			fresh_zeros = zeros - zeros_before;
		*items += below;
		return classes;
	}

	// The pages the leaves met lie in against the pages' own counts and the
	// tree's lists of pages with a free cell.
	void check_pages(const radix_tree *t)
	{
		for (auto [pg, leaves] : leaves_in)
			if (pg->used != leaves)
				return fail_page(pg, "P2 page's used count is not its leaves");
		size_t listed = 0;
		for (unsigned room : {2u, kLeafMax}) {
			const leaf_page *prev = nullptr;
			for (const leaf_page *pg = pages_of(t, room); pg; prev = pg, pg = pg->next) {
				listed++;
				// The prev test also ends the walk of a list that loops back, since the page met
				// again has a different predecessor recorded.
				if (pg->prev != prev || pg->room != room || !pg->free || !leaves_in.count(pg))
					return fail_page(pg, "P3 page list holds a page that does not belong there");
			}
		}
		size_t with_room = 0;
		for (auto [pg, leaves] : leaves_in)
			with_room += leaves < cells_per_page(pg->room);
		// Every listed page was found among the leaves' pages, so comparing totals is enough to
		// notice one left out; no single page can be named, hence the null.
		if (listed != with_room)
			fail_page(nullptr, "P3 a page with a free cell is missing from its list");
	}

	void fail_page(const leaf_page *pg, const char *what)
	{
		if (!r.fault.empty())
			return;
		char buf[160];
		std::snprintf(buf, sizeof(buf), "leaf page %p: %s", static_cast<const void *>(pg), what);
		r.fault = buf;
	}
};

}  // namespace

shape_report inspect(const radix_tree *tree)
{
	shape_report r;
	fresh_item fresh = fresh_of(tree);
	inspector in(r, fresh.item);
	if (node *root = root_of(tree)) {
		if (root->parent)
			in.fail(root, "R1 root has a parent");
		// A root with a single entry is accepted only at shift 0, and an empty root never is; an
		// empty tree has no root node at all.
		if (root->count < 2 && (root->shift != 0 || root->count == 0))
			in.fail(root, "R2 root above the level where its keys part");
		in.visit(root, 1, &r.items);
	}
	r.pages = in.leaves_in.size();
	// Pages are charged whole, however few of their cells are used, which is why visit_leaf adds
	// nothing to bytes.
	r.bytes += r.pages * kLeafPage;
	in.check_pages(tree);
	for (const position &h : {hint_of(tree), trail_of(tree)})
		if (h.n && !in.reached.count(h.n) && r.fault.empty())
			r.fault = "H1 a hint names a node outside the tree";
	if (fresh.item && r.fault.empty()) {
		// The root has depth 1, so depth less one is the number of nodes above the item's node; a
		// raised value of 2 needs that node at depth 3 or deeper.
		if (!in.fresh_node || in.fresh_tag != 0)
			r.fault = "H2 the fresh item is not stored with tag value 0";
		else if (fresh.raised && (in.fresh_zeros != 1 || in.fresh_depth - 1 < fresh.raised))
			r.fault = "H2 the fresh item raised summaries it does not hold alone";
	}
	return r;
}

}  // namespace kvo::radix
