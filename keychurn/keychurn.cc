// keychurn: stress test of the libkvo_io radix tree.
//
// A shadow table of 2^24 items, whose keys are a random base plus the table
// index, records what the tree must hold. A long random sequence of
// deletions, insertions, replacements and lookups is applied to both and every
// answer of the tree is checked against the shadow; then the tree is walked by
// callback, by iterator and per tag value, and emptied in two removal passes.
//
// A stress test has to survive the library it tests: whatever the tree
// returns, this program reads and writes only its own objects (and the keys
// of the items the tree hands back), and every walk it drives ends, so a
// broken tree is reported at the check that guards the fault instead of
// crashing or hanging the run.
//
// Build variants (compile definitions, same observable behaviour):
//   KEYCHURN_PLAIN_SCAN  presence answered from the keys, successors found by
//                        the entry-by-entry scan (the benchmark's baseline);
//   KEYCHURN_CROSSCHECK  the presence summary, verified against the keys on
//                        every use; a disagreement aborts the run.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#include <kvo_diag.h>
#include <radix_tree.h>

#if defined(KEYCHURN_PLAIN_SCAN) && defined(KEYCHURN_CROSSCHECK)
#error "KEYCHURN_PLAIN_SCAN has no summary to cross-check"
#endif

// One shadow entry; the entry itself is what the tree stores, through its head.
struct shadow_item {
	radix_tree_item key;  // key.key 0: not in the tree; else key_base + index
	uint64_t tag;         // tag value, 0 to 3
};

namespace {

constexpr uint64_t kNrItems = uint64_t(1) << 24;
constexpr uint64_t kIndexMask = kNrItems - 1;
constexpr uint64_t kLookupBudget = 16;
// More steps than a walk can take over a sound tree: every shadow entry and
// both probes. A walk past it revisits items and would never end.
constexpr uint64_t kMaxWalkSteps = kNrItems + 2;

}  // namespace

extern "C" {
shadow_item g_items[kNrItems];
void iterate_cb(radix_tree *x, radix_tree_item *item, void *arg);
}

namespace {

radix_tree g_tree;
uint64_t key_base;
uint64_t tag_counts[4];
long nr_iterations = 65536;
radix_tree_item add_probe;
radix_tree_item replace_probe;

// ---- presence of shadow entries ---------------------------------------------
//
// lookup_item's successor walk would otherwise read up to 2^24 entries per
// call on a sparse table, and presence tests would fault in shadow pages that
// were never written. A summary of one bit per block of 64 entries (1 KiB of
// shadow, never split across pages), and one bit per non-zero summary word,
// skips empty blocks; an entry is looked at only in a block that holds a
// present entry, so its page is resident already. A bit per entry would scan
// faster still but would cost 2 MiB of resident memory where this costs 32 KiB.
// Both summaries change exactly where a shadow key does.

#ifndef KEYCHURN_PLAIN_SCAN
constexpr uint64_t kBlockShift = 6;
constexpr uint64_t kBlockEntries = uint64_t(1) << kBlockShift;
constexpr uint64_t kBlocks = kNrItems / kBlockEntries;
constexpr uint64_t kBlockWords = kBlocks / 64;
constexpr uint64_t kTopWords = kBlockWords / 64;
uint64_t g_blocks[kBlockWords];      // bit b: block b holds a present entry
uint64_t g_block_words[kTopWords];   // bit w: g_blocks[w] is non-zero
#endif

#ifdef KEYCHURN_CROSSCHECK
// Not a check site: a disagreement is a fault of this program, not of the tree.
void crosscheck_fail(const char *what, uint64_t i)
{
	fprintf(stderr, "keychurn: presence summary disagrees with the shadow keys: %s at index %#llx\n", what,
		(unsigned long long)i);
	abort();
}
#endif

// Smallest index from j on whose entry is present, entry by entry.
[[maybe_unused]] inline uint64_t plain_next_present(uint64_t j)
{
	while (j < kNrItems && g_items[j].key.key == 0)
		j++;
	return j;
}

// Smallest index in [j, end) whose entry is present, end when none.
inline uint64_t scan_keys(uint64_t j, uint64_t end)
{
	// Four keys at a time while none is set: most entries on a sparse table are empty.
	while (j < end && (j & 3) != 0 && g_items[j].key.key == 0)
		j++;
	while (j + 4 <= end && (g_items[j].key.key | g_items[j + 1].key.key | g_items[j + 2].key.key |
				g_items[j + 3].key.key) == 0)
		j += 4;
	while (j < end && g_items[j].key.key == 0)
		j++;
	return j;
}

#ifndef KEYCHURN_PLAIN_SCAN
inline bool block_used(uint64_t b)
{
	return (g_blocks[b >> 6] >> (b & 63)) & 1;
}
#endif

inline bool is_present(uint64_t i)
{
#ifdef KEYCHURN_PLAIN_SCAN
	return g_items[i].key.key != 0;
#else
#ifdef KEYCHURN_CROSSCHECK
	if (!block_used(i >> kBlockShift) && g_items[i].key.key != 0)
		crosscheck_fail("present entry in an empty block", i);
#endif
	return block_used(i >> kBlockShift) && g_items[i].key.key != 0;
#endif
}

// The only two places a shadow key changes.
inline void set_key(uint64_t i, uint64_t key)
{
	g_items[i].key.key = key;
#ifndef KEYCHURN_PLAIN_SCAN
	uint64_t b = i >> kBlockShift, w = b >> 6;
	if (key != 0) {
		g_blocks[w] |= uint64_t(1) << (b & 63);
		g_block_words[w >> 6] |= uint64_t(1) << (w & 63);
	} else if (scan_keys(b << kBlockShift, (b + 1) << kBlockShift) == (b + 1) << kBlockShift) {
		g_blocks[w] &= ~(uint64_t(1) << (b & 63));
		if (g_blocks[w] == 0)
			g_block_words[w >> 6] &= ~(uint64_t(1) << (w & 63));
	}
#endif
}

// Smallest index from j on whose entry is present, kNrItems when none.
inline uint64_t next_present(uint64_t j)
{
#ifdef KEYCHURN_PLAIN_SCAN
	return plain_next_present(j);
#else
	uint64_t found = kNrItems;
	if (j < kNrItems) {
		uint64_t b = j >> kBlockShift;
		uint64_t block_end = (b + 1) << kBlockShift;
		if (block_used(b))
			found = scan_keys(j, block_end);
		if (found == block_end || !block_used(b)) {
			found = kNrItems;
			// The next used block after b, through the summary of summary words.
			uint64_t next = b + 1, w = next >> 6;
			uint64_t bits = next < kBlocks ? g_blocks[w] & (~uint64_t(0) << (next & 63)) : 0;
			if (bits == 0 && ++w < kBlockWords) {
				uint64_t t = w >> 6;
				uint64_t words = g_block_words[t] & (~uint64_t(0) << (w & 63));
				while (words == 0 && ++t < kTopWords)
					words = g_block_words[t];
				if (words != 0) {
					w = (t << 6) | __builtin_ctzll(words);
					bits = g_blocks[w];
				}
			}
			if (bits != 0) {
				uint64_t used = (w << 6) | __builtin_ctzll(bits);
				found = scan_keys(used << kBlockShift, (used + 1) << kBlockShift);
			}
		}
	}
#ifdef KEYCHURN_CROSSCHECK
	if (found != plain_next_present(j))
		crosscheck_fail("next present entry", j);
#endif
	return found;
#endif
}

#ifdef KEYCHURN_CROSSCHECK
void crosscheck_all()
{
	for (uint64_t b = 0; b < kBlocks; b++) {
		uint64_t first = plain_next_present(b << kBlockShift);
		if (block_used(b) != (first < (b + 1) << kBlockShift))
			crosscheck_fail("block summary", b << kBlockShift);
	}
	for (uint64_t w = 0; w < kBlockWords; w++)
		if (((g_block_words[w >> 6] >> (w & 63)) & 1) != (g_blocks[w] != 0))
			crosscheck_fail("summary word", w << 12);
}
#endif

// Null when item is not the head of a shadow entry (a probe the tree kept, or
// anything else it made up), so its tag is never read past the item.
shadow_item *shadow_entry(radix_tree_item *item)
{
	uintptr_t base = reinterpret_cast<uintptr_t>(g_items);
	uintptr_t p = reinterpret_cast<uintptr_t>(item);
	if (p < base || p - base >= sizeof(g_items) || (p - base) % sizeof(shadow_item) != 0)
		return nullptr;
	return &g_items[(p - base) / sizeof(shadow_item)];
}

// ---- iterator functions over the tree's operations ---------------------------

inline void radix_tree_init_empty_it(radix_tree *tree, radix_tree_it *it)
{
	it->item = nullptr;
	it->tree = tree;
	it->node = tree;
	it->stamp = tree->stamp;
}

inline void radix_tree_next(uint64_t key, radix_tree_it *it)
{
	radix_tree_next_tags(key, it, nullptr);
}

inline void radix_tree_next_it(radix_tree_it *it)
{
	if (it->item != nullptr)
		radix_tree_next(it->item->key, it);
}

inline void radix_tree_next_it_tags(radix_tree_it *it, const radix_tree_tags *filter)
{
	if (it->item != nullptr)
		radix_tree_next_tags(it->item->key, it, filter);
}

inline int radix_tree_delete_key(radix_tree *tree, uint64_t key)
{
	radix_tree_item key_item = {key};
	radix_tree_it it;
	radix_tree_lookup(tree, &key_item, 0, &it);
	if (it.item == nullptr)
		return -1;
	radix_tree_rm(&it);
	return 0;
}

// ---- the random operations ---------------------------------------------------

void randomize()
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	srandom(static_cast<uint32_t>(tv.tv_sec) ^ static_cast<uint32_t>(tv.tv_usec));
}

void del_random(uint64_t i)
{
	uint64_t k = key_base + i;
	int r = radix_tree_delete_key(&g_tree, k);
	KVO_TRACE("%#llx -> %d", static_cast<unsigned long long>(k), r);
	if (r == 0) {
		KVO_CHECK(is_present(i));
		set_key(i, 0);
		KVO_CHECK(tag_counts[g_items[i].tag] != 0);
		tag_counts[g_items[i].tag]--;
	} else {
		KVO_CHECK(!is_present(i));
	}
}

void add_item(uint64_t i)
{
	uint64_t k = key_base + i;
	radix_tree_it it;
	int r;
	KVO_TRACE("%#llx", static_cast<unsigned long long>(k));
	if (!is_present(i)) {
		uint64_t tag = random() & 3;
		g_items[i].tag = tag;
		set_key(i, k);
		r = radix_tree_lookup(&g_tree, &g_items[i].key, 1, &it);
		radix_tree_set_tags(&it, static_cast<uint8_t>(tag));
		tag_counts[tag]++;
	} else {
		add_probe.key = g_items[i].key.key;
		r = radix_tree_lookup(&g_tree, &add_probe, 1, &it);
	}
	KVO_CHECK(r == 0);
	KVO_CHECK(it.item == &g_items[i].key);
}

void replace_item(uint64_t i)
{
	uint64_t k = key_base + i;
	radix_tree_it it;
	int r;
	if (!is_present(i))
		return;
	uint8_t new_tag = random() & 3;
	KVO_TRACE("%#llx", static_cast<unsigned long long>(k));
	replace_probe.key = g_items[i].key.key;
	r = radix_tree_lookup(&g_tree, &replace_probe, 0, &it);
	KVO_CHECK(r == 0 && it.item == &g_items[i].key);
	radix_tree_replace(&it, &replace_probe);
	r = radix_tree_lookup(&g_tree, &replace_probe, 0, &it);
	KVO_CHECK(r == 0 && it.item == &replace_probe);
	radix_tree_replace(&it, &g_items[i].key);
	r = radix_tree_lookup(&g_tree, &replace_probe, 0, &it);
	KVO_CHECK(r == 0 && it.item == &g_items[i].key);
	uint8_t t = radix_tree_get_tags(&it);
	KVO_CHECK(g_items[i].tag == t);
	// The tag comes from the tree: one above 3 must fail here, not index past tag_counts.
	KVO_CHECK(t <= 3 && tag_counts[t] != 0);
	if (t <= 3)
		tag_counts[t]--;
	tag_counts[new_tag]++;
	radix_tree_set_tags(&it, new_tag);
	g_items[i].tag = new_tag;
}

void lookup_item(uint64_t i)
{
	uint64_t budget = kLookupBudget;
	uint64_t k = key_base + i;
	radix_tree_item key_item = {k};
	radix_tree_it it;
	KVO_TRACE("%#llx", static_cast<unsigned long long>(k));
	int r = radix_tree_lookup(&g_tree, &key_item, 0, &it);
	KVO_CHECK(r == 0);
	KVO_CHECK((it.item == nullptr) == !is_present(i));
	if (it.item != nullptr) {
		KVO_CHECK(it.item == &g_items[i].key);
		radix_tree_next(k, &it);
		KVO_CHECK(it.item != &g_items[i].key);
		radix_tree_init_empty_it(&g_tree, &it);
		radix_tree_next(k, &it);
		KVO_CHECK(it.item == &g_items[i].key);
	}
	for (uint64_t j = next_present(i + 1); j < kNrItems; j = next_present(j + 1)) {
		radix_tree_next(k, &it);
		KVO_CHECK(it.item == &g_items[j].key);
		k = g_items[j].key.key;
		if (--budget == 0)
			break;
	}
}

}  // namespace

// ---- verification and clean-up -----------------------------------------------

extern "C" void iterate_cb(radix_tree *, radix_tree_item *item, void *arg)
{
	static uint64_t last_key;
	++*static_cast<int64_t *>(arg);
	KVO_CHECK(item->key >= last_key);
	KVO_CHECK(last_key == 0 || item->key != last_key);
	last_key = item->key;
}

int main(int argc, char **argv)
{
	int64_t count_cb = 0;
	int64_t count = 0;
	uint64_t prev = 0;
	uint64_t steps;
	radix_tree_it it, nxt;
	radix_tree_tags filter;

	randomize();
	if (argc > 1)
		nr_iterations = atol(argv[1]);
	do
		key_base = random();
	while (key_base == 0);
	radix_tree_init(&g_tree);
	printf("%ld iterations\n", nr_iterations);

	for (long n = 0; n < nr_iterations; n++) {
		uint64_t i = random() & kIndexMask;
		switch (random() & 3) {
		case 0:
			del_random(i);
			break;
		case 1:
			replace_item(i);
			break;
		case 2:
			lookup_item(i);
			break;
		default:
			add_item(i);
			break;
		}
	}
#ifdef KEYCHURN_CROSSCHECK
	crosscheck_all();
#endif

	radix_tree_iterate(&g_tree, iterate_cb, &count_cb);

	radix_tree_init_empty_it(&g_tree, &it);
	radix_tree_next(0, &it);
	for (steps = 0; it.item != nullptr && steps < kMaxWalkSteps; steps++) {
		count++;
		KVO_CHECK(it.item->key >= prev);
		KVO_CHECK(prev == 0 || it.item->key != prev);
		prev = it.item->key;
		radix_tree_next_it(&it);
	}
	KVO_CHECK(it.item == nullptr);
	KVO_CHECK(count_cb == count);

	for (uint8_t v = 0; v < 4; v++) {
		int64_t count_tag = 0;
		filter = {};
		filter.nr = 1;
		filter.vals[0] = v;
		radix_tree_init_empty_it(&g_tree, &it);
		radix_tree_next_tags(0, &it, &filter);
		for (steps = 0; it.item != nullptr && steps < kMaxWalkSteps; steps++) {
			KVO_CHECK(radix_tree_get_tags(&it) == v);
			count_tag++;
			radix_tree_next_tags(it.item->key, &it, &filter);
		}
		KVO_CHECK(it.item == nullptr);
		KVO_CHECK(static_cast<uint64_t>(count_tag) == tag_counts[v]);
		KVO_CHECK(tag_counts[v] == g_tree.tag_count[v]);
		count_cb -= static_cast<int64_t>(tag_counts[v]);
	}
	KVO_CHECK(count_cb == 0);

	printf("%ld items, %ld dir nodes, cleaning up\n", count, static_cast<long>(g_tree.dir_nodes));

	filter = {};
	filter.nr = 2;
	filter.vals[0] = 0;
	filter.vals[1] = 1;
	radix_tree_init_empty_it(&g_tree, &it);
	radix_tree_next_tags(0, &it, &filter);
	nxt = it;
	radix_tree_next_it_tags(&nxt, &filter);
	for (steps = 0; it.item != nullptr && steps < kMaxWalkSteps; steps++) {
		// An item outside g_items fails here and changes no shadow count.
		shadow_item *e = shadow_entry(it.item);
		KVO_CHECK(e != nullptr && e->tag <= 1);
		radix_tree_rm(&it);
		if (e != nullptr)
			tag_counts[e->tag]--;
		count--;
		it = nxt;
		radix_tree_next_it_tags(&nxt, &filter);
	}
	KVO_CHECK(it.item == nullptr);
	KVO_CHECK(tag_counts[0] == 0 && tag_counts[1] == 0);
	KVO_CHECK(g_tree.tag_count[0] == 0 && g_tree.tag_count[1] == 0);

	radix_tree_init_empty_it(&g_tree, &it);
	radix_tree_next(0, &it);
	nxt = it;
	radix_tree_next_it(&nxt);
	for (steps = 0; it.item != nullptr && steps < kMaxWalkSteps; steps++) {
		radix_tree_rm(&it);
		count--;
		it = nxt;
		radix_tree_next_it(&nxt);
	}
	KVO_CHECK(it.item == nullptr);
	KVO_CHECK(count == 0);

	radix_tree_finit(&g_tree);
	puts("done");
	// Lost output must not pass for a clean run.
	if (fflush(stdout) != 0 || ferror(stdout)) {
		fputs("keychurn: writing standard output failed\n", stderr);
		return 1;
	}
	return 0;
}
