// Node layout of the radix tree: every rule of the format is in this comment.
//
// Every node spans 8 bits of the key at its shift (0, 8, ..., 56), so it has
// 256 possible slots. Each occupied slot has an entry, a tagged pointer (table
// below), and beside it one byte: an item's tag value, or for a child node or
// leaf the set of tag classes found below it (class c for tag value c < 4,
// class 4 for every other value), so filtered walks skip subtrees without a
// match. Nodes above shift 0 also keep each item entry's low key byte.
//
// Items are the caller's and scattered in memory, so reading an item's key
// costs a cache miss. The tree avoids it: at shift 0 the slot is the key's
// last byte, at shift 8 the low byte completes the key, and above that the
// low byte rules out most mismatches before the item is read.
//
// An item may sit in a slot of any node, not only at shift 0: a slot with a
// single item below it holds that item, and a child node is made only once
// a second item shares the slot, so a thin population does not pay for a
// chain of nodes per item. Two to four items of one slot that a node one
// level below would hold in slots of their own share a leaf instead, in the
// slot, told apart by their key's byte at that level (the leaf byte); a fifth
// item, or one whose leaf byte an item there has, turns the leaf into that
// node, and a node left with three items or fewer, all items, turns back into
// a leaf, unless a removal from one of its ends left it so with room to
// spare: a pass in key order empties it next (radix_tree.cc, settle). Below
// a node at shift 8 the leaf byte is the low byte, which with the slot is
// the whole key; higher up a leaf's item is read, as an item in a slot is,
// to be sure of it. Nodes at shift 16 hold no leaves: the node at 8 below
// them knows its items' whole keys.
//
// Entries. Items hold a 64-bit key and so are 8-byte aligned, and nodes and
// leaves come from the heap, so the low three bits of a pointer are free:
//
// | bits 2 1 0 | entry                | the pointer (bits cleared) is      |
// |------------|----------------------|------------------------------------|
// | 0 0 0      | item (0: empty slot, | the caller's item; 0 only in a     |
// |            | direct nodes only)   | direct node's empty slot           |
// | 0 0 1      | child node, packed   | a node of the list or bitmap form  |
// | 0 1 1      | child node, direct   | a node of the direct form          |
// | 1 0 0      | leaf of room 2       | a leaf block (not at shift 0, 16)  |
// | 1 1 0      | leaf of room 4       | a leaf block (not at shift 0, 16)  |
//
// Bit 0 (kNodeBit) marks a child node, bit 2 (kLeafBit) a leaf; never both.
// Bit 1 says which of its kind's two sizes the block has, and is read only
// after bit 0 or bit 2 has told the kind: with bit 0 it is kDirectBit, the
// full 256-entry node, so a lookup indexes the child by slot without reading
// its header (upper levels of a large tree are full, and this saves a
// dependent load per level); with bit 2 it is kWideLeafBit, the leaf of room
// 4, so a leaf's room is its entry's bit 1 plus 2 and a leaf needs no header.
// The two names share one value because three free bits must tell five
// entries apart, and no entry is both a node and a leaf.
//
// Bytes of each block (offsets in bytes; cap is the room, cap_m1 + 1):
//
//   common header, every node (24 bytes):
//     0 parent (8)  8 prefix (8)  16 shift (1)  17 has_low (1)  18 count (2)
//     20 cap_m1 (1)  21 holes (1; 0 but in the bitmap form)  22 before[2]
//     (bitmap form only)
//   list node, room 1..16:
//     0 common header  24 slots: slot numbers, one a byte, 8 bytes up to room
//     8, else 16  |  then entry[cap] (8 each), byte[cap], low[cap] (has_low)
//   bitmap node, room 17..255:
//     0 common header  24 bitmap[4] (32)  56 counts (8: the entries of each
//     class, 9 bits a class; class_count)  |  64 entry[cap], byte[cap],
//     low[cap] (has_low); count + holes positions in use, a hole's entry,
//     byte and low 0
//   direct node, room 256:
//     0 common header  24 bitmap[4] (32)  56 counts (8)  |  64 entry[256],
//     byte[256], low[256] (has_low); entry i is slot i, an empty slot's
//     entry and byte 0, holes and before[] unused
//   leaf, room 2 or 4 (no header; 20 or 40 bytes, in a cell of 24 or 40):
//     0 item[room] (8 each)  8*room low[room]  9*room tag[room]; low is
//     the leaf byte, items in ascending leaf byte, unused ones (room 4)
//     null with low and tag 0
//   leaf page (kLeafPage bytes, aligned to its size), one room:
//     0 prev (8)  8 next (8)  16 free (8)  24 used (2)  26 room (1)  |
//     32 cell[cells_per_page(room)]; a free cell's first word is the next
//     free cell, the last null
//
// The three forms. The form follows from the room alone (cap_m1), so a node
// changes form only when it moves into a new block (radix_tree.cc, resize).
//
// | form   | room     | slot index                          | entries                 |
// |--------|----------|-------------------------------------|-------------------------|
// | list   | 1..16    | slots[]: occupied slot numbers,     | packed in slot order    |
// |        |          | ascending, one per byte (one word   |                         |
// |        |          | up to room 8, else two)             |                         |
// | bitmap | 17..255  | bitmap[]: one bit per occupied      | packed in slot order,   |
// |        |          | slot or hole; before[k]: those of   | holes among them        |
// |        |          | the bitmap words below word k + 2   |                         |
// | direct | 256      | bitmap[]: one bit per occupied slot | entry i is slot i       |
//
// Packed entries make a sparse node cheap (about ten bytes per entry);
// indexing by slot makes a nearly full node's insertions and removals write
// one entry instead of shifting half of it, a cold stretch of a large tree.
// A list's slot numbers and first entries share a cache line.
//
// Holes. A removal from a bitmap node leaves its position a hole (entry,
// byte and low 0, the slot's bit kept) rather than shifting the entries
// above it down: a removal pass in key order drains each node from its low
// end, and every removal shifted the whole rest of the node. A search reads
// a hole as an empty slot, as in a direct node, and an insertion into its
// slot fills it in place. Holes that come last go at once; when they are as
// many as the entries, the node closes them up in place (radix_tree.cc,
// compact), so each entry moves at most once for as many removals, and a
// walk crosses fewer holes than entries. Holes that all come first, as a
// pass in key order leaves them, stay however many they are: a walk
// crosses them once, from the node's start, and the pass empties the node
// soon. An insertion into such a node, and a node's last entry but one
// leaving, close them up first, so an entry alone in a node is its first.
//
// Invariants. Each row is one check of the test inspector
// (tests/internals/tree_inspect.cc), which names its fault by the row's tag.
//
// | tag | holds for           | rule                                                |
// |-----|---------------------|-----------------------------------------------------|
// | N1  | every node          | 1 <= count <= room                                  |
// | N2  | every node          | shift is a multiple of 8, at most 56                |
// | N3  | every node          | prefix has no bits inside the node's span           |
// | N4  | every node          | has_low when shift > 0                              |
// | F1  | list                | the slot list is strictly ascending                 |
// | F2  | bitmap, direct      | the bitmap has exactly count + holes bits set       |
// | F3  | bitmap              | before[] are the running counts of the bitmap words |
// | F4  | direct              | an empty slot's entry and byte are 0                |
// | F5  | every node          | pos_of_slot and slot_at_pos agree on every entry    |
// | F6  | every node          | holes counts the bitmap form's holes (0 elsewhere); |
// |     |                     | they are cleared and not last; fewer than count     |
// |     |                     | unless all come first; none beside a lone entry     |
// | F7  | bitmap, direct      | counts holds, for each class, the entries carrying  |
// |     |                     | it (an item its value's class, a child or leaf its  |
// |     |                     | summary's)                                          |
// | C1  | child entry         | its node is above shift 0                           |
// | C2  | child entry         | the child's parent is the node                      |
// | C3  | child entry         | kDirectBit is set exactly when the child is direct  |
// | C4  | child entry         | the child is one level (8 bits) below               |
// | C5  | child entry         | child prefix = node prefix + slot << node shift     |
// | C6  | child entry         | its byte is exactly the classes below the child     |
// | C7  | child entry         | at least two items lie below the child              |
// | L1  | leaf entry          | its node is at shift 8, or at 24 or above           |
// | L2  | leaf                | items packed from the first; unused ones all zero   |
// | L3  | leaf                | it holds at least two items                         |
// | L4  | leaf                | leaf bytes ascend; each item's key lies in the      |
// |     |                     | slot, its byte below the node's shift the leaf byte |
// | L5  | leaf entry          | its byte is exactly the classes of its items        |
// | P1  | leaf                | it starts a cell of a page of its own room          |
// | P2  | leaf page           | used is the number of its cells holding a leaf      |
// | P3  | tree                | each room's page list holds exactly the pages of    |
// |     |                     | that room with a free cell, linked both ways        |
// | I1  | item entry          | the pointer is not null                             |
// | I2  | item entry          | the item's key lies in the entry's slot             |
// | I3  | item entry          | the low byte (where kept) is the key's low byte     |
// | I4  | item entries        | keys ascend in walk order                           |
// | R1  | root                | it has no parent                                    |
// | R2  | root                | two entries at least, or a lone item at shift 0:    |
// |     |                     | the root sits where the stored keys part            |
// | H1  | tree                | each hint (held, trail) is null or a node of the    |
// |     |                     | tree: a hint is read without checking the stamp     |
// | H2  | tree                | the fresh item (radix_tree.cc, insertion) is null,  |
// |     |                     | or stored with tag value 0 and, when it raised      |
// |     |                     | summaries, the only item of class 0 below its node, |
// |     |                     | which has at least that many nodes above it         |
//
// The inspector also recounts items, nodes (leaves among them), leaf pages,
// bytes and tag values, which the tests compare with the tree's own
// counters.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "radix_tree.h"

namespace kvo::radix {

constexpr unsigned kSlots = 256;
constexpr unsigned kLevelBits = 8;
constexpr unsigned kTopShift = 56;
constexpr uint8_t kAllClasses = 0x1f;

// Largest room of the list form, and of a one-word list.
constexpr unsigned kListMax = 16;
constexpr unsigned kOneWordList = 8;

struct node {
	node *parent;     // null for the root
	uint64_t prefix;  // key bits above this node's span; lower bits zero
	uint8_t shift;    // key bits below this node's slots
	uint8_t has_low;  // a low key byte array follows the entry bytes
	uint16_t count;   // entries held
	uint8_t cap_m1;   // room for entries, less one
	uint8_t holes;    // bitmap form: positions a removal left empty; else 0
	uint8_t before[2];  // bitmap form: bits set in the bitmap words below word 2, 3
	union {
		uint64_t bitmap[4];  // bitmap and direct forms
		uint64_t slots[2];   // list form; the second word only above room kOneWordList
	};
	uint64_t counts;  // bitmap and direct forms: entries carrying each class (class_count)
	// uintptr_t entry[cap]; uint8_t byte[cap]; (uint8_t low[cap];)
};
static_assert(sizeof(node) == 64, "node header layout");
static_assert(offsetof(node, shift) == 16 && offsetof(node, count) == 18 && offsetof(node, cap_m1) == 20 &&
		      offsetof(node, holes) == 21 && offsetof(node, before) == 22 && offsetof(node, bitmap) == 24 &&
		      offsetof(node, counts) == 56,
	      "the header's bytes as drawn at the top of this file");

constexpr size_t kCommonHeader = offsetof(node, bitmap);
constexpr size_t kListHeader = kCommonHeader + sizeof(uint64_t);
static_assert(kListHeader == 32, "list node header");

// The header of the bitmap and direct forms, both of which keep counts.
constexpr size_t kBitmapHeader = sizeof(node);

// Bytes of a list node's slot list.
inline size_t list_bytes(unsigned cap)
{
	return cap <= kOneWordList ? sizeof(uint64_t) : 2 * sizeof(uint64_t);
}

inline bool is_list(const node *n)
{
	return n->cap_m1 < kListMax;
}

inline bool is_direct(const node *n)
{
	return n->cap_m1 == kSlots - 1;
}

// Header size by room less one, looked up: every access to a node's arrays
// starts here, and the three forms would cost two branches.
struct header_sizes {
	uint8_t by_cap_m1[kSlots] = {};
	constexpr header_sizes()
	{
		for (unsigned cap = 1; cap <= kSlots; cap++)
			by_cap_m1[cap - 1] = uint8_t(cap <= kOneWordList ? kListHeader
						     : cap <= kListMax ? kListHeader + sizeof(uint64_t)
									 : kBitmapHeader);
	}
};
inline constexpr header_sizes kHeaderSizes{};

inline size_t header_bytes(unsigned cap)
{
	return kHeaderSizes.by_cap_m1[cap - 1];
}

// The tree's own words in radix_tree.priv: its root node and the bytes its
// nodes occupy. The operations and the test inspector both go through these.
inline node *root_of(const radix_tree *t)
{
	return static_cast<node *>(t->priv[0]);
}

inline void set_root(radix_tree *t, node *n)
{
	t->priv[0] = n;
}

// The item the last insertion stored while no change has come since, and
// how many summaries above its node that insertion gave class 0: the
// caller's next call is nearly always to tag that item, which then takes
// class 0 off exactly those summaries with no search for another item of
// the class. Every change forgets it; the calls that only read leave it
// alone.
struct fresh_item {
	const radix_tree_item *item;
	unsigned raised;
};

constexpr unsigned kFreshWord = 6, kRaisedWord = 7;

inline fresh_item fresh_of(const radix_tree *t)
{
	return {static_cast<const radix_tree_item *>(t->priv[kFreshWord]),
		unsigned(reinterpret_cast<uintptr_t>(t->priv[kRaisedWord]))};
}

inline void set_fresh(radix_tree *t, const radix_tree_item *item, unsigned raised)
{
	t->priv[kFreshWord] = const_cast<radix_tree_item *>(item);
	t->priv[kRaisedWord] = reinterpret_cast<void *>(uintptr_t(raised));
}

inline uint64_t memory_of(const radix_tree *t)
{
	return reinterpret_cast<uintptr_t>(t->priv[1]);
}

inline void set_memory(radix_tree *t, uint64_t bytes)
{
	t->priv[1] = reinterpret_cast<void *>(uintptr_t(bytes));
}

inline size_t node_bytes(unsigned cap, bool has_low)
{
	return header_bytes(cap) + cap * (sizeof(uintptr_t) + 1 + (has_low ? 1 : 0));
}

inline unsigned cap_of(const node *n)
{
	return n->cap_m1 + 1u;
}

inline uintptr_t *entries(node *n)
{
	return reinterpret_cast<uintptr_t *>(reinterpret_cast<char *>(n) + header_bytes(cap_of(n)));
}

inline uint8_t *bytes(node *n)
{
	return reinterpret_cast<uint8_t *>(entries(n) + cap_of(n));
}

// Low key byte of each item entry; only where has_low.
inline uint8_t *lows(node *n)
{
	return bytes(n) + cap_of(n);
}

// A direct node's arrays, at offsets that need no look at its room: a
// removal that leaves the node direct finds them with no load, and without
// finding them again after each byte it stores.
inline uintptr_t *direct_entries(node *n)
{
	return reinterpret_cast<uintptr_t *>(reinterpret_cast<char *>(n) + kBitmapHeader);
}

inline uint8_t *direct_bytes(node *n)
{
	return reinterpret_cast<uint8_t *>(direct_entries(n) + kSlots);
}

// The entry bits, as tabled at the top of this file. Bit 1 has a name for
// each kind it sizes; it means nothing on its own.
constexpr uintptr_t kNodeBit = 1;
constexpr uintptr_t kLeafBit = 4;
constexpr uintptr_t kSizeBit = 2;
constexpr uintptr_t kDirectBit = kSizeBit;    // with kNodeBit: a direct node
constexpr uintptr_t kWideLeafBit = kSizeBit;  // with kLeafBit: a leaf of room 4
static_assert(kWideLeafBit + 2 == 4, "a leaf's room is its bit 1 plus 2");

inline bool is_node(uintptr_t e)
{
	return e & kNodeBit;
}

inline bool is_leaf(uintptr_t e)
{
	return e & kLeafBit;
}

// An item entry, or an empty slot of a direct node (0).
inline bool is_item(uintptr_t e)
{
	return !(e & (kNodeBit | kLeafBit));
}

// A leaf: two to four items of one slot, in distinct slots of the level
// below (their leaf bytes). At 2^17 keys spread over 2^24 most occupied
// slots of the nodes at shift 8 hold two or three items, and at 2^17 random
// keys most of those at shift 48 do; a node for them would cost a 32-byte
// header and a slot list, from the heap, for what the leaf keeps in 20 or 40
// bytes of a page with no header at all (its bytes are drawn at the top of
// this file). The room (2 or 4) is in the entry, so the leaf needs no count:
// a leaf of room 2 is always full, one of room 4 holds the items up to the
// first null.
constexpr unsigned kLeafMax = 4;

struct leaf_ref {
	uintptr_t *item;
	unsigned room;

	explicit leaf_ref(uintptr_t e)
		: item(reinterpret_cast<uintptr_t *>(e & ~uintptr_t(7))), room(unsigned(e & kWideLeafBit) + 2)
	{
	}

	uint8_t *low() const
	{
		return reinterpret_cast<uint8_t *>(item + room);
	}

	uint8_t *tag() const
	{
		return low() + room;
	}

	unsigned count() const
	{
		return room == 2 ? 2 : 2u + (item[2] != 0) + (item[3] != 0);
	}

	void set(unsigned k, uintptr_t it, uint8_t lo, uint8_t tg) const
	{
		item[k] = it;
		low()[k] = lo;
		tag()[k] = tg;
	}

	// Item j of from becomes item k here.
	void copy(unsigned k, const leaf_ref &from, unsigned j) const
	{
		set(k, from.item[j], from.low()[j], from.tag()[j]);
	}

	// Item k + 1 of the one whose leaf byte is lo, or 0.
	unsigned find(uint8_t lo) const
	{
		for (unsigned k = 0, c = count(); k < c; k++)
			if (low()[k] == lo)
				return k + 1;
		return 0;
	}

	// Where an item of leaf byte lo is or would go, among the first c.
	unsigned rank(uint8_t lo, unsigned c) const
	{
		const uint8_t *lw = low();
		unsigned k = 0;
		while (k < c && lw[k] < lo)
			k++;
		return k;
	}

	uint8_t classes(unsigned c) const;
};

// The byte that tells the items of a leaf in n apart, and orders them: their
// key's byte at the shift below n's. Below a node at shift 8 it is the low
// byte and, with n's prefix and the leaf's slot, the whole key; higher up,
// the item's key says whether it is the one sought.
inline uint8_t leaf_byte(const node *n, uint64_t key)
{
	return uint8_t(key >> (n->shift - kLevelBits));
}

inline bool leaf_byte_is_key(const node *n)
{
	return n->shift == kLevelBits;
}

// Where leaves may sit: in nodes at shift 8, and at 24 and above, where a
// node below would have to read its items' keys as a leaf does. Not at 16:
// a node at 8 below it tells each item's whole key from its slot and low
// byte, and lookups that read the item instead took half as long again.
inline bool holds_leaves(unsigned shift)
{
	return shift == kLevelBits || shift >= 3 * kLevelBits;
}

// Whether item sub - 1 of the leaf e in n, which has key's leaf byte, is
// key's own.
inline bool leaf_item_has_key(const node *n, uintptr_t e, unsigned sub, uint64_t key)
{
	return leaf_byte_is_key(n) || reinterpret_cast<const radix_tree_item *>(leaf_ref(e).item[sub - 1])->key == key;
}

// Item k + 1 of the leaf e in n whose key is key, or 0.
inline unsigned leaf_find(const node *n, uintptr_t e, uint64_t key)
{
	unsigned sub = leaf_ref(e).find(leaf_byte(n, key));
	return sub && leaf_item_has_key(n, e, sub, key) ? sub : 0;
}

inline size_t leaf_bytes(unsigned room)
{
	return room * (sizeof(uintptr_t) + 2);
}

inline uintptr_t leaf_entry(void *block, unsigned room)
{
	return reinterpret_cast<uintptr_t>(block) | kLeafBit | (room == kLeafMax ? kWideLeafBit : 0);
}

// Leaves are cut from pages, one room to a page: a heap block each would be
// rounded up from 20 and 40 bytes to 32 and 48, and a removal pass, which
// frees a leaf every other item, spent a sixth of its time in the heap's
// free and in its later merging of those small blocks. A page is aligned
// to its size, so a leaf finds its page from its own address and needs no
// header. A page goes back to the heap as soon as its last leaf is freed,
// so a tree holds no page without a leaf; radix_tree_memory counts whole
// pages, what the tree took from the heap.
constexpr size_t kLeafPage = 1024;

struct leaf_page {
	leaf_page *prev;  // in the tree's list of this room's pages with a free cell
	leaf_page *next;
	void *free;       // the first free cell
	uint16_t used;    // cells holding a leaf
	uint8_t room;
};
constexpr size_t kPageHeader = 32;
static_assert(sizeof(leaf_page) <= kPageHeader && offsetof(leaf_page, used) == 24 && offsetof(leaf_page, room) == 26,
	      "the page header's bytes as drawn at the top of this file");

// A leaf's cell keeps the leaf's items aligned.
inline size_t cell_bytes(unsigned room)
{
	return (leaf_bytes(room) + sizeof(uintptr_t) - 1) & ~(sizeof(uintptr_t) - 1);
}

inline unsigned cells_per_page(unsigned room)
{
	return unsigned((kLeafPage - kPageHeader) / cell_bytes(room));
}

inline leaf_page *page_of(const void *leaf)
{
	return reinterpret_cast<leaf_page *>(reinterpret_cast<uintptr_t>(leaf) & ~(kLeafPage - 1));
}

// The first of a room's pages with a free cell, in the tree's words.
constexpr unsigned kPagesWord = 4;

inline leaf_page *pages_of(const radix_tree *t, unsigned room)
{
	return static_cast<leaf_page *>(t->priv[kPagesWord + (room == kLeafMax)]);
}

inline void set_pages(radix_tree *t, unsigned room, leaf_page *first)
{
	t->priv[kPagesWord + (room == kLeafMax)] = first;
}

inline node *as_node(uintptr_t e)
{
	return reinterpret_cast<node *>(e & ~(kNodeBit | kDirectBit));
}

// The entry that refers to n; a node's form changes only when it moves, and
// the entry is written again then.
inline uintptr_t from_node(node *n)
{
	return reinterpret_cast<uintptr_t>(n) | kNodeBit | (is_direct(n) ? kDirectBit : 0);
}

inline radix_tree_item *as_item(uintptr_t e)
{
	return reinterpret_cast<radix_tree_item *>(e);
}

// Class of each tag value, looked up: summaries are kept by class on every
// change, and a load is shorter than the compare, shift and select.
struct tag_classes {
	uint8_t of[RADIX_TREE_TAG_VALUES] = {};
	constexpr tag_classes()
	{
		for (unsigned v = 0; v < RADIX_TREE_TAG_VALUES; v++)
			of[v] = uint8_t(v < 4 ? 1u << v : 0x10);
	}
};
inline constexpr tag_classes kTagClasses{};

inline uint8_t tag_class(uint8_t tag)
{
	return kTagClasses.of[tag];
}

inline uint8_t leaf_ref::classes(unsigned c) const
{
	uint8_t cl = 0;
	for (unsigned k = 0; k < c; k++)
		cl |= tag_class(tag()[k]);
	return cl;
}

// Class set of an entry from its byte: a child's and a leaf's byte is the
// set itself.
inline uint8_t entry_classes(uintptr_t e, uint8_t b)
{
	return is_item(e) ? tag_class(b) : b;
}

// Class counts. A node of the bitmap or direct form counts, for each tag
// class, the entries that carry it (entry_classes), nine bits a class from
// bit 0 up, so that a removal learns from one field whether the class it
// took is still in the node. Searching the entries for it instead was a
// tenth of a removal pass's instructions where nodes hold sixty entries or
// more, and a list's sixteen entries at most are still searched. Every
// change to which entries a counted node holds, or to an entry's classes,
// adjusts them: recount, or the field itself where the change is one known
// class. Moving entries changes no count.
constexpr unsigned kClasses = 5;
constexpr unsigned kClassCountBits = 9;
static_assert(kClasses * kClassCountBits <= 64 && (1u << kClassCountBits) > kSlots,
	      "a count of every class fits one word, each up to a full node");

// A class set's count fields, each one: a set is added or taken off in one step.
struct class_spreads {
	uint64_t of[kAllClasses + 1] = {};
	constexpr class_spreads()
	{
		for (unsigned s = 0; s <= kAllClasses; s++)
			for (unsigned c = 0; c < kClasses; c++)
				if (s >> c & 1)
					of[s] |= uint64_t(1) << (kClassCountBits * c);
	}
};
inline constexpr class_spreads kClassSpreads{};

inline bool counts_classes(const node *n)
{
	return !is_list(n);
}

// The entries of counted node n that carry class c (one class).
inline unsigned class_count(const node *n, uint8_t c)
{
	return unsigned(n->counts >> (kClassCountBits * unsigned(__builtin_ctz(c)))) & ((1u << kClassCountBits) - 1);
}

// An entry of n whose classes were was (0: no entry) now has classes now
// (0: it left). Whole-word arithmetic: a field may pass below zero on the way
// but not at the end, so no borrow survives.
inline void recount(node *n, uint8_t was, uint8_t now)
{
	if (counts_classes(n))
		n->counts += kClassSpreads.of[now] - kClassSpreads.of[was];
}

// A place in the tree: the entry at position pos of node n, or with sub
// k + 1 item k of the leaf there. Hints, the places of held items and the
// answers of the ordered searches are all positions.
struct position {
	node *n = nullptr;
	unsigned pos = 0;
	unsigned sub = 0;

	// The item entry at this place (in a leaf or not), and its tag byte.
	uintptr_t &item() const
	{
		uintptr_t &e = entries(n)[pos];
		return sub ? leaf_ref(e).item[sub - 1] : e;
	}

	uint8_t &tag() const
	{
		return sub ? leaf_ref(entries(n)[pos]).tag()[sub - 1] : bytes(n)[pos];
	}
};

// Where the last lookup or step left its item (the held hint), and where
// the item that step started from was (the trail): an operation through an
// iterator then finds its item without reading its key, a cache miss when
// the caller's items are cold, nor scanning its node. A walk that removes
// the item behind a look-ahead iterator finds that item at the trail.
//
// A hint names a live node, always: free_node forgets any hint at the node
// it frees, and moves pass them on, so a hint's node may be read whatever
// the stamp says. Its position is only a guess, checked against the node's
// end and entry before use. Each hint is one word, kept in a relaxed atomic
// so that lookups from several threads stay well defined and a hint is
// always one whole hint, whichever thread wrote it last: the position
// (below 256) in the low 8 bits, sub in the next 8 and the node's address
// above them (user-space addresses on x86-64 Linux have 47 bits), so that
// each field comes out in one instruction. The word is encoded and decoded
// only here.
constexpr unsigned kHeldWord = 2, kTrailWord = 3;
constexpr unsigned kSubShift = 8, kNodeShift = 16;

// A hint's word as stored, and the node it names.
inline uintptr_t hint_word(const radix_tree *t, unsigned word)
{
	return reinterpret_cast<uintptr_t>(__atomic_load_n(&t->priv[word], __ATOMIC_RELAXED));
}

inline node *hint_node(uintptr_t w)
{
	return reinterpret_cast<node *>(w >> kNodeShift);
}

inline position decode_hint(uintptr_t w)
{
	return {hint_node(w), unsigned(uint8_t(w)), unsigned(uint8_t(w >> kSubShift))};
}

inline position load_hint(const radix_tree *t, unsigned word)
{
	return decode_hint(hint_word(t, word));
}

inline void store_hint(radix_tree *t, unsigned word, const position &h)
{
	uintptr_t w = reinterpret_cast<uintptr_t>(h.n) << kNodeShift | uintptr_t(h.sub) << kSubShift | h.pos;
	__atomic_store_n(&t->priv[word], reinterpret_cast<void *>(w), __ATOMIC_RELAXED);
}

inline position hint_of(const radix_tree *t)
{
	return load_hint(t, kHeldWord);
}

inline void set_hint(radix_tree *t, const position &h)
{
	store_hint(t, kHeldWord, h);
}

// A lookup's hint: the trail, which names an item a step started from, is
// forgotten, so that a removal of the item found, which looks at the trail
// first (radix_tree_rm), finds it empty at once.
inline void set_lookup_hint(radix_tree *t, const position &h)
{
	set_hint(t, h);
	store_hint(t, kTrailWord, {});
}

inline position trail_of(const radix_tree *t)
{
	return load_hint(t, kTrailWord);
}

// Whether the held hint names an item in a leaf: load_hint's sub, from the
// one word that holds it.
inline bool held_in_leaf(const radix_tree *t)
{
	return uint8_t(hint_word(t, kHeldWord) >> kSubShift);
}

// Key bits that a node at shift spans.
inline uint64_t span_mask(unsigned shift)
{
	return shift >= kTopShift ? ~uint64_t(0) : (uint64_t(1) << (shift + kLevelBits)) - 1;
}

inline bool covers(const node *n, uint64_t key)
{
	return (key & ~span_mask(n->shift)) == n->prefix;
}

inline unsigned slot_of(const node *n, uint64_t key)
{
	return unsigned(key >> n->shift) & (kSlots - 1);
}

// Shift of the level that holds key's highest set byte; for keys a and b
// that differ above a node's span, shift_for(a ^ b) is where they part.
inline unsigned shift_for(uint64_t key)
{
	if (key < kSlots)
		return 0;
	unsigned top_bit = 63 - unsigned(__builtin_clzll(key));
	return top_bit / kLevelBits * kLevelBits;
}

inline uint8_t lin_slot(const node *n, unsigned pos)
{
	return reinterpret_cast<const uint8_t *>(n->slots)[pos];
}

inline void lin_set(node *n, unsigned pos, unsigned i)
{
	reinterpret_cast<uint8_t *>(n->slots)[pos] = uint8_t(i);
}

// Entries of a list node below slot i: its slots are ascending, so the
// lanes holding a smaller slot number form a prefix of its count lanes. A
// one-word list is read with the first entry after it, there in every node:
// lanes from count on never count.
inline unsigned lin_rank(const node *n, unsigned i)
{
#if defined(__SSE2__)
	__m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(n->slots));
	__m128i b = _mm_set1_epi8(char(i));
	// a >= b exactly where b - a saturates to 0.
	unsigned ge = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(b, a), _mm_setzero_si128())));
	return unsigned(__builtin_ctz(ge | (1u << n->count)));
#else
	unsigned r = 0;
	while (r < n->count && lin_slot(n, r) < i)
		r++;
	return r;
#endif
}

// Lanes of one list word below lane pos.
inline uint64_t word_below(unsigned pos)
{
	return pos ? ~uint64_t(0) >> (64 - 8 * pos) : 0;
}

// Puts slot i at lane pos of a list node, moving the lanes above up; in a
// two-word list the top lane of the low word crosses into the high one.
inline void lin_insert(node *n, unsigned i, unsigned pos)
{
	uint64_t *w = n->slots, lo = w[0];
	if (cap_of(n) > kOneWordList) {
		uint64_t below = word_below(pos >= 8 ? pos - 8 : 0);
		w[1] = pos >= 8 ? (w[1] & below) | (w[1] & ~below) << 8 | uint64_t(i) << (8 * (pos - 8))
				: w[1] << 8 | lo >> 56;
	}
	if (pos < 8) {
		uint64_t below = word_below(pos);
		w[0] = (lo & below) | (lo & ~below) << 8 | uint64_t(i) << (8 * pos);
	}
}

inline void lin_remove(node *n, unsigned pos)
{
	uint64_t *w = n->slots, lo = w[0];
	bool two = cap_of(n) > kOneWordList;
	uint64_t hi = two ? w[1] : 0;
	if (pos < 8) {
		uint64_t below = word_below(pos);
		w[0] = (lo & below) | (lo >> 8 & ~below) | hi << 56;
		if (two)
			w[1] = hi >> 8;
	} else {
		uint64_t below = word_below(pos - 8);
		w[1] = (hi & below) | (hi >> 8 & ~below);
	}
}

// Whether lane pos of a list node holds slot i.
inline bool lin_test(const node *n, unsigned i, unsigned pos)
{
	return pos < n->count && lin_slot(n, pos) == i;
}

inline bool bitmap_test(const node *n, unsigned i)
{
	return n->bitmap[i >> 6] >> (i & 63) & 1;
}

// Whether slot i is occupied, in any form.
inline bool slot_occupied(const node *n, unsigned i)
{
	return is_list(n) ? lin_test(n, i, lin_rank(n, i)) : bitmap_test(n, i);
}

// Marks slot i occupied in a node of a packed form (list or bitmap); pos is
// where its entry goes.
inline void packed_mark(node *n, unsigned i, unsigned pos)
{
	if (is_list(n)) {
		lin_insert(n, i, pos);
		return;
	}
	n->bitmap[i >> 6] |= uint64_t(1) << (i & 63);
	// Without a loop: its trip count would follow the slot, at random.
	n->before[0] = uint8_t(n->before[0] + (i < 128));
	n->before[1] = uint8_t(n->before[1] + (i < 192));
}

// Marks slot i empty in a node of a packed form; pos is its entry's
// position (a list needs only that).
inline void packed_unmark(node *n, unsigned i, unsigned pos)
{
	if (is_list(n)) {
		lin_remove(n, pos);
		return;
	}
	n->bitmap[i >> 6] &= ~(uint64_t(1) << (i & 63));
	n->before[0] = uint8_t(n->before[0] - (i < 128));
	n->before[1] = uint8_t(n->before[1] - (i < 192));
}

// The operations are built twice with GCC on x86-64, once for processors
// with a population count instruction and once without, and the loader picks
// one: the instruction more than halves lookups in a large tree. Sanitizer
// builds keep one version: their runtimes are not ready when the loader
// runs the picking code.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__POPCNT__) && \
	!defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define KVO_RADIX_CLONES 1
#define KVO_RADIX_HOT __attribute__((target_clones("popcnt", "default"), flatten))
#define KVO_RADIX_ASIDE __attribute__((target_clones("popcnt", "default"), noinline))
#else
#define KVO_RADIX_CLONES 0
#define KVO_RADIX_HOT
#define KVO_RADIX_ASIDE __attribute__((noinline))
#endif
// KVO_RADIX_ASIDE marks the work an operation does only now and then (a node
// made, moved into another block, closed up, turned into a leaf or back, or
// freed; a root grown). flatten stops at it, so the paths nearly every call
// takes lie in few cache lines: with it all inlined, the removal was a
// function of 50 KiB, and after the caches went cold a removal pass over
// 2^10 items fetched three times as many lines of code as of data.

// Where no instruction can be relied on, counting inline beats the library
// call the compiler would emit.
inline unsigned popcount64(uint64_t x)
{
#if defined(__POPCNT__) || KVO_RADIX_CLONES
	return unsigned(__builtin_popcountll(x));
#else
	x = x - ((x >> 1) & 0x5555555555555555ull);
	x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
	x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
	return unsigned((x * 0x0101010101010101ull) >> 56);
#endif
}

// Positions a bitmap node's entries and holes take: its bitmap's bits.
inline unsigned bitmap_len(const node *n)
{
	return n->count + n->holes;
}

// One past the last position that may hold an entry; in a direct node some
// positions below it are empty, in a bitmap node some may be holes (entry
// 0 both).
inline unsigned end_pos(const node *n)
{
	return is_direct(n) ? kSlots : bitmap_len(n);
}

// A bitmap node's bits in its bitmap words below word w, for w = 0 to 3, a
// byte each: 0, the first word's bits (counted, a cheap instruction where
// the header had no byte left for it), then before[0] and before[1]. With
// no branch: the word follows the slot, at random.
inline uint32_t running_counts(const node *n)
{
	return uint32_t(popcount64(n->bitmap[0])) << 8 | uint32_t(n->before[0]) << 16 | uint32_t(n->before[1]) << 24;
}

// Sets a bitmap node's before[] from its bitmap.
inline void count_before(node *n)
{
	unsigned below2 = popcount64(n->bitmap[0]) + popcount64(n->bitmap[1]);
	n->before[0] = uint8_t(below2);
	n->before[1] = uint8_t(below2 + popcount64(n->bitmap[2]));
}

inline unsigned bits_below_word(const node *n, unsigned w)
{
	return running_counts(n) >> (8 * w) & 0xff;
}

// Position of slot i's entry (or where it would go), in any form.
inline unsigned pos_of_slot(const node *n, unsigned i)
{
	if (is_list(n))
		return lin_rank(n, i);
	if (is_direct(n))
		return i;
	unsigned w = i >> 6;
	unsigned r = bits_below_word(n, w);
	return r + popcount64(n->bitmap[w] & ((uint64_t(1) << (i & 63)) - 1));
}

// Whether slot i of a node of a packed form is occupied, and in *pos the
// position of its entry or where it would go.
inline bool find_packed_slot(const node *n, unsigned i, unsigned *pos)
{
	if (is_list(n)) {
		unsigned p = lin_rank(n, i);
		*pos = p;
		return lin_test(n, i, p);
	}
	unsigned w = i >> 6;
	uint64_t word = n->bitmap[w];
	*pos = bits_below_word(n, w) + popcount64(word & ((uint64_t(1) << (i & 63)) - 1));
	return word >> (i & 63) & 1;
}

// The same for any node.
inline bool find_slot(const node *n, unsigned i, unsigned *pos)
{
	if (is_direct(n)) {
		*pos = i;
		return bitmap_test(n, i);
	}
	return find_packed_slot(n, i, pos);
}

// First occupied slot, in any form (a bitmap node's first bit may be a
// hole's; a node of one entry has no hole).
inline unsigned first_slot(const node *n)
{
	if (is_list(n))
		return n->count ? lin_slot(n, 0) : kSlots;
	for (unsigned w = 0; w < 4; w++)
		if (n->bitmap[w])
			return w * 64 + unsigned(__builtin_ctzll(n->bitmap[w]));
	return kSlots;
}

// Bit number of the r-th set bit (from 0) of nibble v, for r below its
// population count.
struct nibble_select {
	uint8_t at[16][4] = {};
	constexpr nibble_select()
	{
		for (unsigned v = 0; v < 16; v++)
			for (unsigned bit = 0, r = 0; bit < 4; bit++)
				if (v >> bit & 1)
					at[v][r++] = uint8_t(bit);
	}
};
inline constexpr nibble_select kNibbleSelect{};

// Bit number of the r-th set bit (from 0) of x, which has more than r, with
// no branch: a position taken at random would mispredict any of them. The
// byte comes from the bytes' running population counts, compared all at once.
inline unsigned select64(uint64_t x, unsigned r)
{
	constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
	uint64_t c = x - ((x >> 1) & 0x5555555555555555ull);
	c = (c & 0x3333333333333333ull) + ((c >> 2) & 0x3333333333333333ull);
	c = (c + (c >> 4)) & 0x0f0f0f0f0f0f0f0full;
	uint64_t upto = c * kOnes;  // byte k: set bits in bytes 0..k
	// High bit of byte k set where r >= upto_k (no byte borrows: both < 128).
	unsigned k = popcount64(((uint64_t(r) * kOnes | kHighs) - upto) & kHighs);
	unsigned below = unsigned(uint8_t((upto << 8) >> (8 * k)));
	r -= below;
	unsigned byte = unsigned(uint8_t(x >> (8 * k)));
	unsigned low = popcount64(byte & 0xf);
	bool high = r >= low;
	unsigned nib = high ? byte >> 4 : byte & 0xf;
	r -= high ? low : 0;
	return 8 * k + (high ? 4 : 0) + kNibbleSelect.at[nib][r];
}

// Slot of the entry at position pos of a bitmap node: the word from the
// running counts of the words below, the bit by select64.
inline unsigned bitmap_slot_at(const node *n, unsigned pos)
{
	// The running counts are ascending: the word is how many are <= pos.
	uint32_t below = running_counts(n);
	unsigned w = unsigned((below >> 8 & 0xff) <= pos) + unsigned((below >> 16 & 0xff) <= pos) +
		     unsigned((below >> 24) <= pos);
	unsigned r = pos - (below >> (8 * w) & 0xff);
	return w * 64 + select64(n->bitmap[w], r);
}

// Slot of the entry at position pos, in any form.
inline unsigned slot_at_pos(const node *n, unsigned pos)
{
	if (is_list(n))
		return lin_slot(n, pos);
	return is_direct(n) ? pos : bitmap_slot_at(n, pos);
}

// Where a scan of n's entries starts: the first entry but in a bitmap
// node, whose first positions may be holes, which a scan steps over.
inline unsigned first_pos(const node *n)
{
	return is_direct(n) ? first_slot(n) : 0;
}

// Position of the last entry, of a node that has one (a bitmap node's last
// position is never a hole).
inline unsigned last_pos(const node *n)
{
	if (!is_direct(n))
		return end_pos(n) - 1u;
	for (unsigned w = 4; w-- > 0;)
		if (n->bitmap[w])
			return w * 64 + 63 - unsigned(__builtin_clzll(n->bitmap[w]));
	return kSlots;
}

// Low key byte of the item entry at slot idx, position pos.
inline uint8_t low_of(node *n, unsigned idx, unsigned pos)
{
	return n->has_low ? lows(n)[pos] : uint8_t(idx);
}

// Key of the item entry at slot idx, position pos, read from the item only
// when the node cannot tell it.
inline uint64_t item_key(node *n, unsigned idx, unsigned pos, uintptr_t e)
{
	if (n->shift == 0)
		return n->prefix | idx;
	if (n->shift == kLevelBits)
		return n->prefix | uint64_t(idx) << kLevelBits | lows(n)[pos];
	return as_item(e)->key;
}

// Whether the item entry at slot idx, position pos holds key, which lies in
// that slot.
inline bool item_has_key(node *n, unsigned pos, uintptr_t e, uint64_t key)
{
	if (n->shift == 0)
		return true;
	if (lows(n)[pos] != uint8_t(key))
		return false;
	return n->shift == kLevelBits || as_item(e)->key == key;
}

// Nodes of more entries than this take the direct form.
constexpr unsigned kDirectFrom = 192;

// Capacity classes: exact for the one- and two-entry nodes that a split or
// a new root makes, coarser as they grow, so that a node is copied only
// every few insertions yet stays close to its fill. The last class is the
// direct form.
inline unsigned cap_for(unsigned n)
{
	if (n <= 2)
		return n;
	if (n <= 4)
		return 4;
	if (n <= 16)
		return (n + 1) & ~1u;
	// Four classes for each doubling: an eighth of the room to spare on
	// average.
	unsigned step = 1u << (29 - __builtin_clz(n - 1));
	unsigned c = (n + step - 1) & ~(step - 1);
	return c > kDirectFrom ? kSlots : c;
}

}  // namespace kvo::radix
