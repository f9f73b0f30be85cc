/* std::map and absl::btree_map offered as the radix tree is: behind a C ABI,
 * in a shared object of their own, so that a caller pays one out-of-line
 * call for every operation and every iterator step, as the stress program
 * pays for the library it is given at run time. The maps used inline by
 * the caller show what a container gains from being compiled into it; these
 * show what a library built on one could offer in the tree's place.
 *
 * The interface is the radix tree's, call for call: the same items (only
 * their key is read), the same tag value per item kept by the map, the same
 * filters and callbacks, an iterator of plain words that may be copied and
 * stays usable across changes of the map. Every call goes through the table
 * a map's entry point returns, which the caller's compiler never sees into.
 */
#ifndef KVO_BENCH_CALLED_MAPS_H
#define KVO_BENCH_CALLED_MAPS_H

#include <stdint.h>

#include "radix_tree.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct called_map called_map;

/* A position: item is the current item, or null for none. pos is where the
 * map last found item, trusted only while stamp matches the map's. */
typedef struct called_map_it {
	radix_tree_item *item;
	called_map *map;
	uint64_t pos[2];
	uint64_t stamp;
} called_map_it;

/* Each call does what the radix tree's of the same name does, with the same
 * answers. create answers null when memory runs out; iterate passes a null
 * tree to its callback. */
typedef struct called_map_ops {
	called_map *(*create)(void);
	void (*destroy)(called_map *map);
	int (*lookup)(called_map *map, radix_tree_item *key_item, int create, called_map_it *it);
	int (*rm)(called_map_it *it);
	int (*replace)(called_map_it *it, radix_tree_item *new_item);
	int (*set_tags)(called_map_it *it, uint8_t tag);
	uint8_t (*get_tags)(called_map_it *it);
	int (*next_tags)(uint64_t key, called_map_it *it, const radix_tree_tags *filter);
	void (*iterate)(called_map *map, radix_tree_iterate_cb cb, void *arg);
} called_map_ops;

const called_map_ops *called_std_map(void);
#ifdef KVO_BENCH_ABSL
const called_map_ops *called_btree_map(void);
#endif

/* The least a walk can cost behind such calls, for judging the tree's walks
 * rather than as a peer: the items and their keys in one array in key
 * order, built whole from items the caller already has in that order, so a
 * step is the next element and a callback walk a loop over the array. Only
 * the two walks: next_tags takes no filter (-EINVAL otherwise) and answers
 * as the tree's does; iterate passes a null tree to its callback. */
typedef struct called_array called_array;

typedef struct called_array_it {
	radix_tree_item *item;
	called_array *array;
	uint64_t pos; /* of item, trusted only after a check */
} called_array_it;

typedef struct called_array_ops {
	/* Null when memory runs out or the keys do not ascend strictly. */
	called_array *(*create)(radix_tree_item *const *items, uint64_t n);
	void (*destroy)(called_array *array);
	int (*next_tags)(uint64_t key, called_array_it *it, const radix_tree_tags *filter);
	void (*iterate)(called_array *array, radix_tree_iterate_cb cb, void *arg);
} called_array_ops;

const called_array_ops *called_sorted_array(void);

#ifdef __cplusplus
}
#endif

#endif /* KVO_BENCH_CALLED_MAPS_H */
