// The radix tree against its peers (JudyL, std::map and absl::btree_map,
// each where it was found at build time; the maps both called through a
// shared object as the tree is and used inline) at 2^10, 2^14, 2^17, 2^20
// and 2^23 items, in four layouts, written as CSV for bench/tree/plot.py. Each
// structure is built once per size and layout from empty, with its own copy
// of the items, in the layout's insertion order; then rounds measure it
// (five, three at 2^20, two at 2^23, where a round costs most and varies
// least), the structures taking turns phase by phase (a slow spell on a
// shared machine then falls on every side of a ratio), and each figure is
// the best round.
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
// Every structure holds pointers to the caller's items and the caller's work
// is the same for each (see tree_structures.h).
//
// Cold and hot: every timed phase starts with the caches emptied (a buffer
// several times the last-level cache streamed through), so no structure
// profits from, or pays for, what ran before it. Phases of many operations
// (lookups, churn, the workload) then warm what they touch as the stress
// program's loop does, so a small tree is soon hot and a big one stays cold.
// Walks and removal passes visit each item once, as the stress program's
// verification and clean-up do after its loop: they are timed cold, and
// again hot (ops ending in "(hot)": right after a pass over the same items,
// so what fits in the caches is there; up to 2^20 items, as nothing of a
// bigger tree stays in the caches from one pass to the next).
//
// Each size n has 2n candidate keys: the first n are stored, the others are
// the absent keys of the absent lookups and the workload's insertions.
// Operations (ns per op unless said):
// - delete, insert: random stored keys removed (the item then marked absent),
//   then put back in another random order with their tag (0-3) as the
//   stress program stores an item (its key written first).
// - lookup present: a random stored key and its tag.
// - lookup absent: a random absent key.
// - successor step: from a random stored key, 64 successors.
// - walk by callback: every item in key order through the structure's own
//   traversal calling one callback per item, per item.
// - walk by iterator: items in key order from the smallest, each step from
//   the item in hand as the stress program's verification walks it (up to
//   the first 2^18 of a larger tree), per item.
// - filtered walk: the items of one tag value of four (of the same items as
//   the iterator walk), per match (other structures' callers read every
//   item's tag).
// - remove tags 0+1: the stress program's first clean-up pass, removing the
//   items of tags 0 and 1 through a filtered walk with an iterator one item
//   ahead; per item removed (up to half the iterator walk's items).
// - remove the rest: its second pass right after, through a plain walk.
//   The removed items are then put back in random order, untimed.
// - callback walk of the same items as <pass>: the radix tree only, the
//   goal's yardstick for a pass that hands over part of a tree: a callback
//   walk of a second tree holding exactly the items that pass handed over
//   (the same item objects, put in in random order), per item, cold and hot.
// - workload step: the stress program's step over the 2n candidates:
//   delete, replace (three lookups, two replacements, a tag read and write),
//   lookup and 16 successors, or insert with a tag.
// - bytes/item: the structure's own count (radix_tree_memory, JudyLMemUsed;
//   none for the maps) and the heap's in-use growth while building.
//
//   tree_sweep [--quick] [--trace] [--rounds=N] [--flush-mib=N] [--structures=NAME,...]
//              [LAYOUT [LOG2_ITEMS]]
//   (--quick: sizes up to 2^17, short runs; --structures: those only, named
//   as in the CSV; LAYOUT: that layout only, "all" for every one;
//   LOG2_ITEMS: that size only)
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "heap_in_use.h"
#include "radix_tree.h"
#include "tree_structures.h"

namespace {

[[noreturn]] void die(const char *what)
{
	std::fprintf(stderr, "tree_sweep: %s\n", what);
	std::exit(1);
}

// Prefaulted anonymous memory, huge pages where the kernel gives them.
void *map_table(size_t bytes)
{
	void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED) {
		std::perror("tree_sweep: mmap");
		std::exit(1);
	}
	madvise(p, bytes, MADV_HUGEPAGE);
	std::memset(p, 1, bytes);
	return p;
}

// --trace: the CPU time of each build and phase, to see where a sweep's
// time goes.
bool g_trace = false;

// --- emptying the caches -----------------------------------------------------

// A buffer streamed through before each cold phase. Its size is set
// once from the last-level cache (see main) and printed with the settings.
struct cache_flusher {
	size_t bytes = 0;
	volatile uint64_t *buf = nullptr;
	uint64_t sink = 0;

	void init(size_t b)
	{
		bytes = b;
		buf = static_cast<volatile uint64_t *>(map_table(bytes));
	}
	void operator()()
	{
		size_t words = bytes / sizeof(uint64_t);
		uint64_t s = 0;
		for (size_t i = 0; i < words; i += 8)
			s += buf[i];
		sink += s;
	}
} g_flush;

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
	std::vector<uint8_t> stored;    // per candidate: 1 while in the structure
	std::unique_ptr<item_rec[]> hot;
	item_rec *table = nullptr;  // scattered layout
	size_t table_bytes = 0;
	item_rec probe{};

	world(const keyset &ks_, shape sh, uint64_t salt) : ks(ks_)
	{
		size_t cand = ks.keys.size();
		items.resize(cand);
		stored.resize(cand);
		if (sh == shape::scattered) {
			// One item per 16-byte slot, at most half of them used, slots
			// picked by a multiplicative bijection so neighbours in key or
			// insertion order are far apart.
			size_t slots = kScatterBytes / sizeof(item_rec);
			while (slots < 2 * cand)
				slots *= 2;
			table_bytes = slots * sizeof(item_rec);
			table = static_cast<item_rec *>(map_table(table_bytes));
			std::memset(static_cast<void *>(table), 0, table_bytes);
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
		if (s.del(k)) {
			e->key = 0;
			w.stored[i] = 0;
		}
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
			w.stored[i] = 1;
		}
		return 0;
	}
}

struct budget {
	size_t probes;      // lookups of each kind
	size_t churn;       // deletes (and as many inserts)
	size_t walks;       // successor walks of 64 steps
	size_t steps;       // workload steps
	size_t walk_items;  // items an iterator walk visits (a filtered one a quarter)
	size_t pass_items;  // cold walks and removal passes of a small tree repeat to this many items
	size_t hot_items;   // hot passes run on trees of up to this many items
};

// One structure with its items, measured phase by phase.
class contender_base {
public:
	virtual ~contender_base() = default;
	virtual void phase(unsigned which, results &r, const budget &b, uint64_t seed) = 0;
	virtual const char *name() const = 0;
	static constexpr unsigned kPhases = 6;
};

template <class S>
class contender final : public contender_base {
public:
	contender(const keyset &ks, shape sh, uint64_t salt, results &r) : w(ks, sh, salt)
	{
		uint64_t heap0 = heap_in_use();
		size_t n = ks.n;
		// The items and their flags are in place already: only the
		// structure grows the heap.
		for (size_t i = 0; i < n; i++) {
			item_rec *x = w.items[i];
			x->key = ks.keys[i];
			x->tag = ks.tags[i];
			s.add(x, ks.tags[i]);
			w.stored[i] = 1;
		}
		if (uint64_t own = s.own_bytes())
			best(r, "bytes/item (own count)", S::name, double(own) / double(n));
		best(r, "bytes/item (heap)", S::name, double(heap_in_use() - heap0) / double(n));
		// Room for every candidate: the workload may have stored more than
		// n by the time the removal passes run.
		removed.resize(ks.keys.size());
	}

	const char *name() const override { return S::name; }

	void phase(unsigned which, results &r, const budget &b, uint64_t seed) override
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
		case 4:
			removals(r, b);
			break;
		default:
			// Last: the workload changes what is stored.
			workload(r, b);
			keep(sum);
			break;
		}
	}

private:
	world w;
	S s;
	rng64 rng{0};
	std::vector<uint32_t> stored, absent;
	std::vector<uint64_t> present_keys, absent_keys;
	std::vector<item_rec *> removed;
	std::vector<item_rec *> first_pass, second_pass;  // the last removal passes' items
	uint64_t sum = 0;

	void prepare(const budget &b, uint64_t seed)
	{
		rng = rng64{seed};
		stored.clear();
		absent.clear();
		// From the flags: reading every item here would warm them.
		for (size_t i = 0; i < w.items.size(); i++)
			(w.stored[i] ? stored : absent).push_back(uint32_t(i));
		present_keys.resize(b.probes);
		absent_keys.resize(b.probes);
		for (auto &k : present_keys)
			k = w.ks.keys[stored[rng() % stored.size()]];
		for (auto &k : absent_keys)
			k = w.ks.keys[absent[rng() % absent.size()]];
	}

	void check(const visit_tally &v, uint64_t expect, const char *what)
	{
		if (v.out_of_order != 0 || (expect != UINT64_MAX && v.n != expect)) {
			std::fprintf(stderr, "tree_sweep: %s %s handed %llu items (%llu expected), %llu out of order or of a wrong tag\n",
				     S::name, what, (unsigned long long)v.n, (unsigned long long)expect,
				     (unsigned long long)v.out_of_order);
			std::exit(1);
		}
	}

	// Puts back items in random order, as they were.
	void put_back(item_rec **xs, size_t n)
	{
		for (size_t j = n; j > 1; j--)
			std::swap(xs[j - 1], xs[rng() % j]);
		for (size_t j = 0; j < n; j++)
			s.add(xs[j], uint8_t(xs[j]->tag));
	}

	// The timed loops of the churn and the removal passes, out of line so
	// that callgrind can be aimed at one of them (see sweep.sh).
	__attribute__((noinline)) size_t delete_keys(const std::vector<uint32_t> &xs)
	{
		size_t gone = 0;
		for (uint32_t i : xs)
			if (s.del(w.ks.keys[i])) {
				w.items[i]->key = 0;
				gone++;
			}
		return gone;
	}
	__attribute__((noinline)) void insert_items(const std::vector<uint32_t> &xs)
	{
		for (uint32_t i : xs) {
			item_rec *x = w.items[i];
			x->key = w.ks.keys[i];
			s.add(x, uint8_t(x->tag));
		}
	}
	template <bool kFirst>
	__attribute__((noinline)) uint64_t removal_pass(uint64_t limit, item_rec **out, visit_tally &v)
	{
		return s.remove_pass(kFirst, limit, out, v);
	}
	__attribute__((noinline)) void iterator_walk(uint64_t limit, visit_tally &v) { s.walk(-1, limit, v); }
	__attribute__((noinline)) void callback_walk(visit_tally &v) { s.walk_cb(v); }
	__attribute__((noinline)) void filtered_walk(int tag, uint64_t limit, visit_tally &v) { s.walk(tag, limit, v); }

	// Random stored keys deleted, then put back in another random order;
	// the two timed apart, each from cold caches. The caller's work is the
	// stress program's: it marks an item absent after deleting its key and
	// writes the key again before inserting it. A small tree's batches are
	// at most half of it, and at most 4 of them are run.
	void churn(results &r, const budget &b)
	{
		size_t batch = std::min<size_t>(stored.size() / 2, b.churn);
		double del_s = 0, ins_s = 0;
		size_t done = 0, gone = 0;
		std::vector<uint32_t> xs(batch);
		while (done < b.churn && done < 4 * batch) {
			for (size_t j = 0; j < batch; j++) {
				std::swap(stored[j], stored[j + rng() % (stored.size() - j)]);
				xs[j] = stored[j];
			}
			g_flush();
			double t0 = now_s();
			gone += delete_keys(xs);
			del_s += now_s() - t0;
			for (size_t j = batch; j > 1; j--)
				std::swap(xs[j - 1], xs[rng() % j]);
			g_flush();
			t0 = now_s();
			insert_items(xs);
			ins_s += now_s() - t0;
			done += batch;
		}
		if (gone != done) {
			std::fprintf(stderr, "tree_sweep: %s deleted %zu of %zu\n", S::name, gone, done);
			std::exit(1);
		}
		if (g_trace)
			std::fprintf(stderr, "  %-24s deleted and inserted %zu items\n", S::name, done);
		best(r, "delete", S::name, 1e9 * del_s / double(done));
		best(r, "insert", S::name, 1e9 * ins_s / double(done));
	}

	void probes(results &r, const budget &b)
	{
		g_flush();
		double t0 = now_s();
		for (uint64_t k : present_keys)
			sum += s.find_tag(k);
		best(r, "lookup present", S::name, 1e9 * (now_s() - t0) / double(b.probes));
		g_flush();
		t0 = now_s();
		for (uint64_t k : absent_keys)
			sum += s.find(k);
		best(r, "lookup absent", S::name, 1e9 * (now_s() - t0) / double(b.probes));
	}

	void steps(results &r, const budget &b)
	{
		constexpr unsigned kSteps = 64;
		g_flush();
		double t0 = now_s();
		for (size_t i = 0; i < b.walks; i++)
			sum += s.successors(present_keys[i % present_keys.size()], kSteps);
		best(r, "successor step", S::name, 1e9 * (now_s() - t0) / double(b.walks * (kSteps + 1)));
	}

	// How often a one-pass phase repeats, each time from cold caches, so a
	// small tree's figure is not one short measurement.
	size_t reps(const budget &b) const
	{
		return std::clamp<size_t>(b.pass_items / std::max<size_t>(stored.size(), 1), 1, 4);
	}

	// A bigger tree keeps nothing in the caches from one pass to the next:
	// its hot passes would measure the cold ones again.
	bool run_hot(const budget &b) const { return stored.size() <= b.hot_items; }

	// A one-pass phase timed cold, then at once again hot; f returns the
	// items it handed over, which the figures are per, recorded for who.
	template <class F>
	void cold_hot(results &r, const budget &b, const char *op, const char *op_hot, F f, const char *who = S::name)
	{
		double cold_s = 0, hot_s = 0;
		uint64_t cold_n = 0, hot_n = 0;
		for (size_t rep = reps(b); rep > 0; rep--) {
			g_flush();
			double t0 = now_s();
			cold_n += f();
			double t1 = now_s();
			cold_s += t1 - t0;
			if (run_hot(b)) {
				hot_n += f();
				hot_s += now_s() - t1;
			}
		}
		best(r, op, who, 1e9 * cold_s / double(std::max<uint64_t>(cold_n, 1)));
		if (hot_n)
			best(r, op_hot, who, 1e9 * hot_s / double(hot_n));
	}

	void walks(results &r, const budget &b, uint64_t seed)
	{
		cold_hot(r, b, "walk by callback", "walk by callback (hot)", [&] {
			visit_tally v;
			callback_walk(v);
			check(v, stored.size(), "callback walk");
			return v.n;
		});
		cold_hot(r, b, "walk by iterator", "walk by iterator (hot)", [&] {
			visit_tally v;
			iterator_walk(b.walk_items, v);
			check(v, std::min(stored.size(), b.walk_items), "iterator walk");
			return v.n;
		});
		int tag = int(seed & 3);
		cold_hot(r, b, "filtered walk", "filtered walk (hot)", [&] {
			visit_tally v;
			filtered_walk(tag, b.walk_items / 4, v);
			check(v, UINT64_MAX, "filtered walk");
			return v.n;
		});
		if constexpr (std::is_same_v<S, radix_s>) {
			std::vector<item_rec *> handed;
			s.collect(tag, b.walk_items / 4, handed);
			same_items_walk(r, b, "filtered walk", handed);
			floor_walks(r, b);
		}
	}

	// Both walks over the tree's items in a sorted array behind the same
	// kind of call (walk_floor_s), with the same caller work: how much more
	// than a callback walk a walk by steps costs when a step costs next to
	// nothing, which the tree's iterator walk is held to beside its goal.
	void floor_walks(results &r, const budget &b)
	{
		std::vector<item_rec *> all;
		s.collect(-1, UINT64_MAX, all);
		walk_floor_s fl;
		if (!fl.a.fill(all)) {
			std::fprintf(stderr, "tree_sweep: no memory for the sorted array of %zu items\n", all.size());
			std::exit(1);
		}
		cold_hot(
			r, b, "walk by callback", "walk by callback (hot)",
			[&] {
				visit_tally v;
				fl.walk_cb(v);
				check(v, all.size(), "floor's callback walk");
				return v.n;
			},
			walk_floor_s::name);
		cold_hot(
			r, b, "walk by iterator", "walk by iterator (hot)",
			[&] {
				visit_tally v;
				fl.walk(-1, b.walk_items, v);
				check(v, std::min(all.size(), b.walk_items), "floor's iterator walk");
				return v.n;
			},
			walk_floor_s::name);
	}

	// The callback walk that a pass handing over the items xs is held to:
	// over a second tree of exactly those items (ops "callback walk of the
	// same items as <pass>").
	void same_items_walk(results &r, const budget &b, const std::string &pass, std::vector<item_rec *> xs)
	{
		for (size_t j = xs.size(); j > 1; j--)
			std::swap(xs[j - 1], xs[rng() % j]);
		radix_s side;
		for (item_rec *x : xs)
			side.add(x, uint8_t(x->tag));
		std::string op = "callback walk of the same items as " + pass;
		cold_hot(r, b, op.c_str(), (op + " (hot)").c_str(), [&] {
			visit_tally v;
			side.walk_cb(v);
			check(v, xs.size(), "callback walk of the same items");
			return v.n;
		});
	}

	// The two removal passes timed cold (the second right after the first,
	// as the stress program runs them), the items put back, then both
	// again hot after a walk over the same items.
	void removals(results &r, const budget &b)
	{
		size_t limit = b.walk_items / 2;
		double t[4] = {};
		uint64_t n[4] = {};
		for (size_t rep = reps(b); rep > 0; rep--) {
			for (int hot = 0; hot < (run_hot(b) ? 2 : 1); hot++) {
				if (hot) {
					visit_tally v;
					s.walk(-1, b.walk_items, v);
					keep(v.n);
				} else {
					g_flush();
				}
				visit_tally v1, v2;
				double t0 = now_s();
				uint64_t n1 = removal_pass<true>(limit, removed.data(), v1);
				double t1 = now_s();
				uint64_t n2 = removal_pass<false>(limit, removed.data() + n1, v2);
				double t2 = now_s();
				check(v1, n1, "first removal pass");
				check(v2, n2, "second removal pass");
				t[2 * hot] += t1 - t0;
				t[2 * hot + 1] += t2 - t1;
				n[2 * hot] += n1;
				n[2 * hot + 1] += n2;
				if constexpr (std::is_same_v<S, radix_s>) {
					// put_back shuffles them.
					first_pass.assign(removed.begin(), removed.begin() + n1);
					second_pass.assign(removed.begin() + n1, removed.begin() + n1 + n2);
				}
				put_back(removed.data(), n1 + n2);
			}
		}
		if constexpr (std::is_same_v<S, radix_s>) {
			same_items_walk(r, b, "remove tags 0+1", first_pass);
			same_items_walk(r, b, "remove the rest", second_pass);
		}
		const char *const ops[] = {"remove tags 0+1", "remove the rest", "remove tags 0+1 (hot)",
					   "remove the rest (hot)"};
		if (g_trace)
			std::fprintf(stderr, "  %-24s removed %llu + %llu items cold, %llu + %llu hot\n", S::name,
				     (unsigned long long)n[0], (unsigned long long)n[1], (unsigned long long)n[2],
				     (unsigned long long)n[3]);
		for (int i = 0; i < 4; i++)
			if (n[i])
				best(r, ops[i], S::name, 1e9 * t[i] / double(n[i]));
	}

	void workload(results &r, const budget &b)
	{
		g_flush();
		double t0 = now_s();
		for (size_t i = 0; i < b.steps; i++)
			sum += workload_step(s, w, rng);
		best(r, "workload step", S::name, 1e9 * (now_s() - t0) / double(b.steps));
	}
};

// --structures: the names of the structures to run, all when empty.
std::vector<std::string> g_only;

bool chosen(const char *name)
{
	return g_only.empty() || std::find(g_only.begin(), g_only.end(), name) != g_only.end();
}

// Calls f(name, make) for each structure this build has, in column order;
// make(ks, sh, salt, r) builds that structure's contender.
template <class F>
void each_structure(F f)
{
	auto one = [&](auto *tag) {
		using S = std::remove_pointer_t<decltype(tag)>;
		f(S::name, [](const keyset &ks, shape sh, uint64_t salt, results &r) -> std::unique_ptr<contender_base> {
			return std::make_unique<contender<S>>(ks, sh, salt, r);
		});
	};
	one(static_cast<radix_s *>(nullptr));
#ifdef KVO_BENCH_JUDY
	one(static_cast<judy_s *>(nullptr));
#endif
	one(static_cast<called_stdmap_s *>(nullptr));
#ifdef KVO_BENCH_ABSL
	one(static_cast<called_btree_s *>(nullptr));
#endif
	one(static_cast<stdmap_s *>(nullptr));
#ifdef KVO_BENCH_ABSL
	one(static_cast<btree_s *>(nullptr));
#endif
}

// The structures this run has, in column order.
std::vector<const char *> structure_names()
{
	std::vector<const char *> v;
	each_structure([&](const char *name, auto) {
		if (chosen(name))
			v.push_back(name);
	});
	return v;
}

// Built one after the other, so none's heap growth counts another's.
std::vector<std::unique_ptr<contender_base>> build_all(const keyset &ks, shape sh, rng64 &rng, results &r)
{
	std::vector<std::unique_ptr<contender_base>> v;
	each_structure([&](const char *name, auto make) {
		// Every structure draws its salt, so the others' items lie where
		// they would in a full run.
		uint64_t salt = rng();
		if (!chosen(name))
			return;
		double t0 = now_s();
		v.push_back(make(ks, sh, salt, r));
		if (g_trace)
			std::fprintf(stderr, "  %-24s build %7.2f s\n", v.back()->name(), now_s() - t0);
	});
	return v;
}

// The cache to empty: the last level's size as the system reports it.
// Virtual machines often report the whole package's (hundreds of MiB, of
// which one core sees a slice), and streaming that before every phase would
// make the sweep too long, so the buffer is four times it within 64 to 128
// MiB (four times the slice of a core of this generation) unless
// --flush-mib says otherwise.
size_t flush_bytes(long mib)
{
	if (mib > 0)
		return size_t(mib) << 20;
	long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
	if (llc <= 0)
		llc = sysconf(_SC_LEVEL2_CACHE_SIZE);
	size_t b = llc > 0 ? 4 * size_t(llc) : 0;
	return std::clamp<size_t>(b, size_t(64) << 20, size_t(128) << 20);
}

int usage()
{
	std::fprintf(stderr,
		     "usage: tree_sweep [--quick] [--trace] [--rounds=N] [--flush-mib=N] [--structures=NAME,...]\n"
		     "                  [LAYOUT|all [LOG2_ITEMS]]\n"
		     "  LAYOUT: keychurn, random64, sequential or scattered; LOG2_ITEMS: 10, 14, 17, 20 or 23;\n"
		     "  NAME: as in the CSV's structure column\n");
	return 2;
}

}  // namespace

int main(int argc, char **argv)
{
	bool quick = false;
	unsigned rounds = 5;
	long flush_mib = 0;
	const char *only = nullptr;  // one layout by name
	unsigned only_lg = 0;
	int pos = 0;
	for (int i = 1; i < argc; i++) {
		const char *a = argv[i];
		if (std::strcmp(a, "--quick") == 0)
			quick = true;
		else if (std::strcmp(a, "--trace") == 0)
			g_trace = true;
		else if (std::strcmp(a, "--all") == 0)
			quick = false;
		else if (std::strncmp(a, "--rounds=", 9) == 0)
			rounds = unsigned(std::atoi(a + 9));
		else if (std::strncmp(a, "--flush-mib=", 12) == 0)
			flush_mib = std::atol(a + 12);
		else if (std::strncmp(a, "--structures=", 13) == 0) {
			std::string list = a + 13;
			for (size_t at = 0; at <= list.size();) {
				size_t comma = std::min(list.find(',', at), list.size());
				g_only.push_back(list.substr(at, comma - at));
				at = comma + 1;
			}
		}
		else if (a[0] == '-')
			return usage();
		else if (pos++ == 0)
			only = std::strcmp(a, "all") == 0 ? nullptr : a;
		else
			only_lg = unsigned(std::atoi(a));
	}
	const unsigned log_sizes[] = {10, 14, 17, 20, 23};
	if (rounds == 0 || (only && std::find_if(std::begin(kShapeNames), std::end(kShapeNames), [&](const char *n) {
					    return std::strcmp(n, only) == 0;
				    }) == std::end(kShapeNames)) ||
	    (only_lg && std::find(std::begin(log_sizes), std::end(log_sizes), only_lg) == std::end(log_sizes)))
		return usage();

	std::string names;
	for (const char *n : structure_names())
		names += std::string(names.empty() ? "" : ", ") + n;
	for (const std::string &n : g_only) {
		bool known = false;
		std::string all;
		each_structure([&](const char *name, auto) {
			known |= n == name;
			all += std::string(all.empty() ? "" : ", ") + name;
		});
		if (!known) {
			std::fprintf(stderr, "tree_sweep: no structure \"%s\" in this build (it has: %s)\n", n.c_str(),
				     all.c_str());
			return 2;
		}
	}
	g_flush.init(flush_bytes(flush_mib));
	// The settings, for sweep.sh to record beside the CSV.
	std::fprintf(stderr, "structures: %s\n", names.c_str());
#ifndef KVO_BENCH_JUDY
	std::fprintf(stderr, "missing: JudyL (Judy.h or libJudy not found at build time)\n");
#endif
#ifndef KVO_BENCH_ABSL
	std::fprintf(stderr, "missing: absl::btree_map (absl not found at build time)\n");
#endif
	std::fprintf(stderr, "rounds: %u, at most 3 at 2^20 and 2 at 2^23 (best kept)\ncache flush: %zu MiB streamed (last-level cache reported: %ld KiB)\n",
		     rounds, g_flush.bytes >> 20, sysconf(_SC_LEVEL3_CACHE_SIZE) / 1024);

	std::printf("shape,items,op,structure,value\n");
	for (unsigned sh = 0; sh < 4; sh++) {
		if (only && std::strcmp(only, kShapeNames[sh]) != 0)
			continue;
		for (unsigned lg : log_sizes) {
			if ((quick && lg > 17) || (only_lg && lg != only_lg))
				continue;
			size_t n = size_t(1) << lg;
			double t0 = now_s();
			rng64 rng{1000 * sh + lg};
			keyset ks(shape(sh), n, rng);
			if (g_trace)
				std::fprintf(stderr, "  keys %7.2f s\n", now_s() - t0);
			budget b{size_t(1) << 16, size_t(1) << 14, size_t(1) << 11, size_t(1) << 16, size_t(1) << 18,
				 size_t(1) << 13, size_t(1) << 20};
			if (quick)
				b = {size_t(1) << 14, size_t(1) << 12, size_t(1) << 9, size_t(1) << 14, size_t(1) << 16,
				     size_t(1) << 12, size_t(1) << 20};
			unsigned nr_rounds = lg >= 23 ? std::min(rounds, 2u) : lg >= 20 ? std::min(rounds, 3u) : rounds;
			results r;
			{
				auto all = build_all(ks, shape(sh), rng, r);
				for (unsigned round = 0; round < nr_rounds; round++)
					for (unsigned ph = 0; ph < contender_base::kPhases; ph++)
						for (auto &c : all) {
							double p0 = now_s();
							c->phase(ph, r, b, 77 + round);
							if (g_trace)
								std::fprintf(stderr, "  %-24s phase %u %7.2f s\n", c->name(), ph,
									     now_s() - p0);
						}
			}
			for (auto &[op, by] : r)
				for (auto &[who, v] : by)
					std::printf("%s,%zu,%s,%s,%.2f\n", kShapeNames[sh], n, op.c_str(), who.c_str(), v);
			std::fflush(stdout);
			std::fprintf(stderr, "%-10s 2^%-2u %6.1f s CPU\n", kShapeNames[sh], lg, now_s() - t0);
		}
	}
	keep(g_flush.sink);
	if (std::fflush(stdout) != 0 || std::ferror(stdout))
		die("writing the CSV failed");
	return 0;
}
