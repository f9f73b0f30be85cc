// The radix tree against JudyL at every size: 2^10, 2^14, 2^17, 2^20 and
// 2^23 items, in four layouts, each operation timed on both structures in
// turn, phase by phase (best of five rounds), written as CSV for
// bench/tree/plot.py. Each structure is built once per size and layout from
// empty, with its own copy of the items, in the layout's insertion order;
// the rounds then measure it.
//
// Layouts (the "shape" column):
// - keychurn: the stress program's keys, a random 31-bit base plus a random
//   24-bit index, inserted in random order; items in a small hot array.
// - random64: uniformly random 64-bit keys; items in a hot array.
// - sequential: consecutive keys inserted in ascending order; hot array.
// - scattered: keychurn's keys with every item at its own place in a table
//   of at least 128 MiB (prefaulted, huge pages where the kernel gives them),
//   as the stress program's shadow table or a general caller's own objects.
//
// Each size n has 2n candidate keys: the first n are stored, the others are
// the absent keys of the absent lookups and the workload's insertions.
// Operations (ns per op unless said):
// - delete, insert: batches of up to 4096 random stored keys removed, then
//   put back with their tag (0-3) as the stress program stores an item (the
//   radix tree keeps the tag in its nodes, JudyL's caller in the item).
// - lookup present: a random stored key and its tag.
// - lookup absent: a random absent key.
// - successor step: from a random stored key, 64 successors, each reading
//   the item's key as a caller walking in order does.
// - full walk: items in key order from the smallest (the first 2^20 of a
//   larger tree), per item.
// - filtered walk: the items of one tag value of four, likewise, per match
//   (JudyL's caller reads every item's tag).
// - workload step: the stress program's step over the 2n candidates:
//   delete, replace (three lookups, two replacements, a tag read and write),
//   lookup and 16 successors, or insert with a tag.
// - bytes/item: the structure's own count (radix_tree_memory,
//   JudyLMemUsed) and the heap's in-use growth while building.
//
//   tree_sweep [--quick|--all] [LAYOUT [LOG2_ITEMS]] > sweep.csv
//   (--quick: sizes up to 2^17, short runs; LAYOUT: that layout only;
//   LOG2_ITEMS: that size only)
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "radix_tree.h"
#include "tree_structures.h"

namespace {

uint64_t heap_in_use()
{
	struct mallinfo2 mi = mallinfo2();
	return mi.uordblks + mi.hblkhd;
}

// --- one size of one layout ------------------------------------------------

enum class shape { keychurn, random64, sequential, scattered };
const char *const kShapeNames[] = {"keychurn", "random64", "sequential", "scattered"};

constexpr uint64_t kWindow = uint64_t(1) << 24;
constexpr size_t kScatterBytes = size_t(128) << 20;

// The candidate keys of one size and layout, in insertion order, with tags.
struct keyset {
	size_t n = 0;  // stored at the start
	std::vector<uint64_t> keys;
	std::vector<uint8_t> tags;

	keyset(shape sh, size_t n_, rng64 &rng) : n(n_)
	{
		size_t cand = 2 * n;
		keys.resize(cand);
		switch (sh) {
		case shape::keychurn:
		case shape::scattered: {
			uint64_t base = 1 + (rng() & 0x7ffffffe);
			// Distinct random indices of the 2^24 window.
			std::vector<uint32_t> idx(kWindow);
			for (uint32_t i = 0; i < kWindow; i++)
				idx[i] = i;
			for (size_t i = 0; i < cand; i++)
				std::swap(idx[i], idx[i + rng() % (kWindow - i)]);
			for (size_t i = 0; i < cand; i++)
				keys[i] = base + idx[i];
			break;
		}
		case shape::random64:
			for (auto &k : keys)
				k = rng() | 1;  // never 0: 0 marks an absent item
			break;
		case shape::sequential:
			for (size_t i = 0; i < cand; i++)
				keys[i] = 0x1000000 + i;
			break;
		}
		tags.resize(cand);
		for (auto &t : tags)
			t = uint8_t(rng() & 3);
	}
};

// One structure's items for a keyset, in the layout's place: each structure
// has its own, so the workload can change what is stored in one only.
struct world {
	const keyset &ks;
	std::vector<item_rec *> items;  // per candidate
	std::unique_ptr<item_rec[]> hot;
	item_rec *table = nullptr;  // scattered layout
	size_t table_bytes = 0;
	item_rec probe{};

	world(const keyset &ks_, shape sh, uint64_t salt) : ks(ks_)
	{
		size_t cand = ks.keys.size();
		items.resize(cand);
		if (sh == shape::scattered) {
			// One item per 16-byte slot, slots picked by a multiplicative
			// bijection so neighbours in key or insertion order are far apart.
			size_t slots = kScatterBytes / sizeof(item_rec);
			while (slots < 4 * cand)
				slots *= 2;
			table_bytes = slots * sizeof(item_rec);
			void *p = mmap(nullptr, table_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			if (p == MAP_FAILED) {
				std::perror("mmap");
				std::exit(1);
			}
			madvise(p, table_bytes, MADV_HUGEPAGE);
			std::memset(p, 0, table_bytes);
			table = static_cast<item_rec *>(p);
			for (size_t i = 0; i < cand; i++)
				items[i] = &table[((i ^ salt) * 0x9e3779b97f4a7c15ull) & (slots - 1)];
		} else {
			hot.reset(new item_rec[cand]());
			for (size_t i = 0; i < cand; i++)
				items[i] = &hot[i];
		}
	}
	~world()
	{
		if (table)
			munmap(table, table_bytes);
	}
	world(const world &) = delete;
	world &operator=(const world &) = delete;
};

// ns per op (best over rounds) and bytes per item, per op and structure.
using results = std::map<std::string, std::map<std::string, double>>;

void best(results &r, const std::string &op, const char *who, double v)
{
	double &b = r[op][who];
	if (b == 0 || v < b)
		b = v;
}

template <class S>
uint64_t workload_step(S &s, world &w, rng64 &rng)
{
	size_t i = rng() % w.items.size();
	unsigned op = unsigned(rng() & 3);
	uint64_t k = w.ks.keys[i];
	item_rec *e = w.items[i];
	switch (op) {
	case 0:
		if (s.del(k))
			e->key = 0;
		return 0;
	case 1:
		if (e->key) {
			uint8_t tag = uint8_t(rng() & 3);
			s.replace_seq(k, e, &w.probe, tag);
			e->tag = tag;
		}
		return 0;
	case 2:
		return s.lookup_seq(k, 16);
	default:
		if (!e->key) {
			e->key = k;
			e->tag = rng() & 3;
			s.add(e, uint8_t(e->tag));
		}
		return 0;
	}
}

struct budget {
	size_t probes;     // lookups of each kind
	size_t churn;      // deletes (and as many inserts)
	size_t walks;      // successor walks of 64 steps
	size_t steps;      // workload steps
	size_t walk_items; // items a full walk visits (a filtered one a quarter)
};

// One structure with its items, built once; then rounds of measurements.
template <class S>
struct contender {
	world w;
	S s;

	contender(const keyset &ks, shape sh, uint64_t salt, results &r) : w(ks, sh, salt)
	{
		uint64_t heap0 = heap_in_use();
		size_t n = ks.n;
		// The items are in place already: only the structure grows the heap.
		for (size_t i = 0; i < n; i++) {
			item_rec *x = w.items[i];
			x->key = ks.keys[i];
			x->tag = ks.tags[i];
			s.add(x, ks.tags[i]);
		}
		best(r, "bytes/item (own count)", S::name, double(s.own_bytes()) / double(n));
		best(r, "bytes/item (heap)", S::name, double(heap_in_use() - heap0) / double(n));
	}

	// One round is a sequence of phases; the two structures take turns
	// phase by phase, so a slow spell on a shared machine falls on both
	// sides of a ratio rather than on one structure's whole round.
	static constexpr unsigned kPhases = 5;

	rng64 rng{0};
	std::vector<uint32_t> stored, absent;
	std::vector<uint64_t> present_keys, absent_keys;
	uint64_t sum = 0;

	void phase(unsigned which, results &r, const budget &b, uint64_t seed)
	{
		switch (which) {
		case 0:
			prepare(b, seed);
			churn(r, b);
			break;
		case 1:
			probes(r, b);
			break;
		case 2:
			steps(r, b);
			break;
		case 3:
			walks(r, b, seed);
			break;
		default:
			// Last: the workload changes what is stored.
			workload(r, b);
			keep(sum);
			break;
		}
	}

	void prepare(const budget &b, uint64_t seed)
	{
		rng = rng64{seed};
		stored.clear();
		absent.clear();
		for (size_t i = 0; i < w.items.size(); i++)
			(w.items[i]->key ? stored : absent).push_back(uint32_t(i));
		present_keys.resize(b.probes);
		absent_keys.resize(b.probes);
		for (auto &k : present_keys)
			k = w.ks.keys[stored[rng() % stored.size()]];
		for (auto &k : absent_keys)
			k = w.ks.keys[absent[rng() % absent.size()]];
	}

	// Deletes of random stored keys in batches, each batch put back.
	void churn(results &r, const budget &b)
	{
		size_t batch = std::min<size_t>(stored.size() / 2, 4096);
		double del_s = 0, ins_s = 0;
		size_t done = 0, gone = 0;
		std::vector<item_rec *> xs(batch);
		while (done < b.churn) {
			for (size_t j = 0; j < batch; j++) {
				std::swap(stored[j], stored[j + rng() % (stored.size() - j)]);
				xs[j] = w.items[stored[j]];
			}
			double t0 = now_s();
			for (item_rec *x : xs)
				gone += s.del(x->key);
			double t1 = now_s();
			for (item_rec *x : xs)
				s.add(x, uint8_t(x->tag));
			double t2 = now_s();
			del_s += t1 - t0;
			ins_s += t2 - t1;
			done += batch;
		}
		if (gone != done) {
			std::fprintf(stderr, "%s: deleted %zu of %zu\n", S::name, gone, done);
			std::exit(1);
		}
		best(r, "delete", S::name, 1e9 * del_s / double(done));
		best(r, "insert", S::name, 1e9 * ins_s / double(done));
	}

	void probes(results &r, const budget &b)
	{
		double t0 = now_s();
		for (uint64_t k : present_keys)
			sum += s.find_tag(k);
		best(r, "lookup present", S::name, 1e9 * (now_s() - t0) / double(b.probes));
		t0 = now_s();
		for (uint64_t k : absent_keys)
			sum += s.find(k);
		best(r, "lookup absent", S::name, 1e9 * (now_s() - t0) / double(b.probes));
	}

	void steps(results &r, const budget &b)
	{
		constexpr unsigned kSteps = 64;
		double t0 = now_s();
		for (size_t i = 0; i < b.walks; i++)
			sum += s.successors(present_keys[i % present_keys.size()], kSteps);
		best(r, "successor step", S::name, 1e9 * (now_s() - t0) / double(b.walks * (kSteps + 1)));
	}

	// Walks from the smallest key, whole or cut short at walk_items
	// (matches for the filtered one), repeated to reach walk_items.
	void walks(results &r, const budget &b, uint64_t seed)
	{
		uint64_t visited = 0;
		double t0 = now_s();
		while (visited < b.walk_items)
			visited += s.walk(-1, b.walk_items - visited);
		best(r, "full walk", S::name, 1e9 * (now_s() - t0) / double(visited));
		visited = 0;
		t0 = now_s();
		for (int tag = int(seed); visited < b.walk_items / 4; tag++)
			visited += s.walk(tag & 3, b.walk_items / 4 - visited);
		best(r, "filtered walk", S::name, 1e9 * (now_s() - t0) / double(visited));
	}

	void workload(results &r, const budget &b)
	{
		double t0 = now_s();
		for (size_t i = 0; i < b.steps; i++)
			sum += workload_step(s, w, rng);
		best(r, "workload step", S::name, 1e9 * (now_s() - t0) / double(b.steps));
	}
};

}  // namespace

int main(int argc, char **argv)
{
	bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
	const char *only = argc > 2 ? argv[2] : nullptr;  // one layout by name
	unsigned only_lg = argc > 3 ? unsigned(std::atoi(argv[3])) : 0;
	const unsigned log_sizes[] = {10, 14, 17, 20, 23};
	const unsigned rounds = 5;
	std::printf("shape,items,op,structure,value\n");
	for (unsigned sh = 0; sh < 4; sh++) {
		if (only && std::strcmp(only, kShapeNames[sh]) != 0)
			continue;
		for (unsigned lg : log_sizes) {
			if ((quick && lg > 17) || (only_lg && lg != only_lg))
				continue;
			size_t n = size_t(1) << lg;
			rng64 rng{1000 * sh + lg};
			keyset ks(shape(sh), n, rng);
			budget b{size_t(1) << 19, size_t(1) << 15, size_t(1) << 13, size_t(1) << 17, size_t(1) << 20};
			if (quick)
				b = {size_t(1) << 16, size_t(1) << 13, size_t(1) << 10, size_t(1) << 14, size_t(1) << 16};
			results r;
			double t0 = now_s();
			{
				// Built one after the other, so neither's heap growth counts
				// the other's; measured in turns.
				auto radix = std::make_unique<contender<radix_s>>(ks, shape(sh), rng(), r);
				auto judy = std::make_unique<contender<judy_s>>(ks, shape(sh), rng(), r);
				for (unsigned round = 0; round < rounds; round++)
					for (unsigned ph = 0; ph < contender<radix_s>::kPhases; ph++) {
						radix->phase(ph, r, b, 77 + round);
						judy->phase(ph, r, b, 77 + round);
					}
			}
			for (auto &[op, by] : r)
				for (auto &[who, v] : by)
					std::printf("%s,%zu,%s,%s,%.2f\n", kShapeNames[sh], n, op.c_str(), who.c_str(), v);
			std::fflush(stdout);
			std::fprintf(stderr, "%-10s 2^%-2u %6.1f s\n", kShapeNames[sh], lg, now_s() - t0);
		}
	}
	return 0;
}
