/* An ordered map from unsigned 64-bit keys to caller-owned items, with a
 * one-byte tag value per stored item.
 *
 * The tree stores pointers to items and reads only their key; it never frees
 * or writes an item. Every function that returns int answers 0 for success
 * and a negative errno value for failure.
 *
 * Nodes: dir_nodes is always the exact number of nodes the tree holds now,
 * of both kinds it makes: those that index up to 256 slots of a level of the
 * key, and leaves, which hold two to four items of one slot and are cut
 * from pages of many. An empty tree holds none.
 *
 * Iterators are four plain words and may be copied freely; a copy is an
 * independent iterator. An iterator stays usable across any change of the
 * tree, removals through other iterators included: when the stamp it carries
 * no longer matches the tree's, it finds its place again from its key instead
 * of trusting its cached node. It is never valid after radix_tree_finit.
 *
 * Threads: the calls that only read a tree, radix_tree_lookup with create 0,
 * radix_tree_next_tags, radix_tree_get_tags, radix_tree_iterate and
 * radix_tree_memory, may run at once on one tree from several threads, each
 * with iterators of its own. They are not pure reads: besides the caller's
 * iterator they write the tree's private hints (in priv) that remember
 * where the last item found or stepped from sits, so that the next call
 * through an iterator finds it without a search. Hints are kept in relaxed
 * atomics and checked before use, so a hint another thread overwrote costs
 * only a search; none of those calls changes tag_count, dir_nodes, stamp or
 * any node. Every other call changes the tree (radix_tree_lookup with create
 * 1 too, even when the key is found) and must not run at the same time as
 * any other call on that tree.
 */
#ifndef KVO_RADIX_TREE_H
#define KVO_RADIX_TREE_H

#include <stdint.h>

#include "kvo_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Number of distinct tag values; tag_count has one entry per value. */
#define RADIX_TREE_TAG_VALUES 256
/* Room in radix_tree_tags.vals; a filter's nr never counts more than this. */
#define RADIX_TREE_FILTER_MAX 12

/* Head of a stored item: the tree reads nothing else of it. Owned by the caller. */
typedef struct radix_tree_item {
	uint64_t key;
} radix_tree_item;

/* The tree; storage is the caller's, contents the library's. */
typedef struct radix_tree {
	uint64_t tag_count[RADIX_TREE_TAG_VALUES]; /* entry v: stored items with tag value v */
	uint64_t dir_nodes;                         /* nodes and leaves held now */
	uint64_t stamp;                             /* changes whenever a node may have been freed or moved */
	void *priv[8];                              /* the library's */
} radix_tree;

/* A position in a tree: item is the current item, or null for none. */
typedef struct radix_tree_it {
	radix_tree_item *item;
	radix_tree *tree;
	void *node;     /* cached node of item; the tree itself for an empty iterator */
	uint64_t stamp; /* tree->stamp when node was cached */
} radix_tree_it;

/* Tag-value filter: an item matches when one of the first nr bytes of vals
 * holds its tag value; nr 0 matches nothing, a null filter everything. */
typedef struct radix_tree_tags {
	uint32_t nr;
	uint8_t vals[RADIX_TREE_FILTER_MAX];
} radix_tree_tags;

/* Visiting callback: x is the tree walked, item a stored item, arg the caller's. */
typedef void (*radix_tree_iterate_cb)(radix_tree *x, radix_tree_item *item, void *arg);

/* Makes tree empty with every tag_count at 0. -EINVAL for a null tree. */
int radix_tree_init(radix_tree *tree);

/* Frees every node of tree (never an item); the tree is empty afterwards. */
void radix_tree_finit(radix_tree *tree);

/* Looks up key_item->key and sets all of *it. Found: it->item is the stored
 * item, which is never replaced. Not found: with create 0, it->item is null;
 * with create 1, key_item itself is stored with tag value 0 and becomes
 * it->item. Returns 0 whether or not the key was found; -ENOMEM (tree and
 * it->item = null left as if nothing was asked) when memory runs out; -EINVAL
 * for a null tree or key_item, or a key_item not aligned to 8 bytes. */
int radix_tree_lookup(radix_tree *tree, radix_tree_item *key_item, int create, radix_tree_it *it);

/* Removes the item it holds; it->item stays pointing at it (the caller's
 * object), every other iterator stays usable. -ENOENT when it holds nothing
 * or the item is no longer stored. */
int radix_tree_rm(radix_tree_it *it);

/* Stores new_item, which must carry the same key, in place of the item it
 * holds, keeping the tag value; it then holds new_item. -ENOENT when it holds
 * nothing, -EINVAL when the keys differ. */
int radix_tree_replace(radix_tree_it *it, radix_tree_item *new_item);

/* Sets the tag value of the item it holds. -ENOENT (nothing changed) when it
 * holds nothing, as after a failed inserting lookup. */
int radix_tree_set_tags(radix_tree_it *it, uint8_t tag);

/* Tag value of the item it holds; 0 when it holds nothing. */
uint8_t radix_tree_get_tags(radix_tree_it *it);

/* Moves it to the item matching filter with the smallest key above key
 * (it->item non-null) or not below key (it->item null); it->item becomes
 * null when there is none. Answers for the key passed, whatever the cached
 * node says. Returns 0 when an item was found, -ENOENT when none. */
int radix_tree_next_tags(uint64_t key, radix_tree_it *it, const radix_tree_tags *filter);

/* Calls cb(tree, item, arg) for every stored item in ascending key order;
 * cb must not change the tree. */
void radix_tree_iterate(radix_tree *tree, radix_tree_iterate_cb cb, void *arg);

/* Bytes of memory the tree holds from the heap now, exactly: its nodes, and
 * the pages its leaves are cut from, whole. */
uint64_t radix_tree_memory(const radix_tree *tree);

KVO_STATIC_ASSERT(sizeof(radix_tree_item) == 8, "radix_tree_item is one key");
KVO_STATIC_ASSERT(offsetof(radix_tree, tag_count) == 0, "tag_count leads radix_tree");
KVO_STATIC_ASSERT(offsetof(radix_tree, dir_nodes) == 8 * RADIX_TREE_TAG_VALUES, "dir_nodes follows tag_count");
KVO_STATIC_ASSERT(offsetof(radix_tree, stamp) == 8 * RADIX_TREE_TAG_VALUES + 8, "stamp follows dir_nodes");
KVO_STATIC_ASSERT(sizeof(radix_tree_it) == 32, "an iterator is four words");
KVO_STATIC_ASSERT(offsetof(radix_tree_it, item) == 0, "item is word 0");
KVO_STATIC_ASSERT(offsetof(radix_tree_it, tree) == 8, "tree is word 1");
KVO_STATIC_ASSERT(offsetof(radix_tree_it, node) == 16, "node is word 2");
KVO_STATIC_ASSERT(offsetof(radix_tree_it, stamp) == 24, "stamp is word 3");
KVO_STATIC_ASSERT(offsetof(radix_tree_tags, nr) == 0 && offsetof(radix_tree_tags, vals) == 4,
		  "nr then vals");
KVO_STATIC_ASSERT(sizeof(radix_tree_tags) == 16, "filter size");

#ifdef __cplusplus
}
#endif

#endif /* KVO_RADIX_TREE_H */
