// The structures both tree benchmarks time, behind one interface: the radix
// tree, JudyL, std::map and absl::btree_map, with the items as the stress
// program keeps them. Each operation does what the stress program does with
// the tree (an insertion is a lookup that creates, then the tag is set), so
// the two benchmarks measure the same calls.
//
// The maps come twice. Used inline, the caller's compiler sees through every
// operation and iterator step, which no library chosen at run time allows.
// Called (called_maps.h), they sit behind a C ABI in a shared object of their
// own as the tree sits in libkvo_io, keep the tag values as the tree does,
// and get the very caller code the tree gets (abi_s): those are the peers a
// library can be judged against.
//
// Every structure holds pointers to the caller's items, which carry their
// key, and the caller's work is the same for all of them: it writes an
// item's key before inserting or swapping it in, and reads the key of every
// item a step, walk or removal hands it (it checks the order, as the stress
// program does, and a radix-tree iterator needs the key for its next step).
// The radix tree keeps the tag value in its nodes; the others' callers keep
// it in the item, so they read the item where the tree reads a node.
//
// One more structure judges nothing but the tree's walks: the tree's items in
// a sorted array in the same shared object as the called maps (array_abi),
// walked with the same caller code. Its steps cost next to nothing, so its
// walk by iterator over its callback walk is what stepping itself costs over
// those items.
#pragma once

#include <stdint.h>
#include <time.h>

#include <initializer_list>
#include <map>
#include <vector>

#ifdef KVO_BENCH_JUDY
#include <Judy.h>
#endif
#ifdef KVO_BENCH_ABSL
#include <absl/container/btree_map.h>
#endif

#include "called_maps.h"
#include "radix_tree.h"

namespace {

struct item_rec {
	uint64_t key;  // the key while stored, 0 while not (the workload's mark)
	uint64_t tag;
};

struct rng64 {
	uint64_t s;
	uint64_t operator()()
	{
		uint64_t z = (s += 0x9e3779b97f4a7c15ull);
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
		return z ^ (z >> 31);
	}
};

// This thread's CPU time: other work on the machine then stretches a run
// much less than it stretches the wall clock.
double now_s()
{
	timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

template <class T>
void keep(T v)
{
	asm volatile("" : : "r"(v) : "memory");
}

// What a walk's caller gathers from the items it is handed: how many, and
// whether their keys rose strictly (the stress program's check).
struct visit_tally {
	uint64_t n = 0;
	uint64_t prev = 0;
	uint64_t out_of_order = 0;

	void see(const item_rec *x)
	{
		uint64_t k = x->key;
		out_of_order += k <= prev;
		prev = k;
		n++;
	}
};

// The callback of every callback walk, one function for all structures and
// never inlined, so each pays one indirect call per item as the tree's does.
__attribute__((noinline)) void visit_item(radix_tree *, radix_tree_item *item, void *arg)
{
	static_cast<visit_tally *>(arg)->see(reinterpret_cast<const item_rec *>(item));
}

// The callback as the compiler cannot see it: a call through it stays an
// indirect call.
radix_tree_iterate_cb visit_cb()
{
	radix_tree_iterate_cb cb = visit_item;
	asm("" : "+r"(cb));
	return cb;
}

// Tags the stress program's first removal pass takes: 0 and 1 of 0 to 3.
inline bool first_pass_tag(uint64_t tag)
{
	return tag <= 1;
}

// --- the structures ------------------------------------------------------

// How a caller reaches the radix tree: its C ABI, in libkvo_io.
struct radix_abi {
	static constexpr const char *name = "radix";
	using it_t = radix_tree_it;
	radix_tree t;

	radix_abi() { radix_tree_init(&t); }
	~radix_abi() { radix_tree_finit(&t); }
	radix_abi(const radix_abi &) = delete;
	radix_abi &operator=(const radix_abi &) = delete;

	uint64_t memory() const { return radix_tree_memory(&t); }
	int lookup(radix_tree_item *x, int create, it_t *it) { return radix_tree_lookup(&t, x, create, it); }
	int rm(it_t *it) { return radix_tree_rm(it); }
	int replace(it_t *it, radix_tree_item *x) { return radix_tree_replace(it, x); }
	int set_tags(it_t *it, uint8_t tag) { return radix_tree_set_tags(it, tag); }
	uint8_t get_tags(it_t *it) { return radix_tree_get_tags(it); }
	int next_tags(uint64_t k, it_t *it, const radix_tree_tags *filter) { return radix_tree_next_tags(k, it, filter); }
	void iterate(radix_tree_iterate_cb cb, void *arg) { radix_tree_iterate(&t, cb, arg); }
	// The stress program's inline function, as it writes it.
	void init_empty_it(it_t *it)
	{
		it->item = nullptr;
		it->tree = &t;
		it->node = &t;
		it->stamp = t.stamp;
	}
};

// How a caller reaches a map of called_maps.h: through the table of a
// shared object of its own, as a library chosen at run time is reached.
template <const called_map_ops *(*Table)(), const char *Name>
struct called_abi {
	static constexpr const char *name = Name;
	using it_t = called_map_it;
	const called_map_ops *ops = Table();
	called_map *m = ops->create();

	called_abi() = default;
	~called_abi() { ops->destroy(m); }
	called_abi(const called_abi &) = delete;
	called_abi &operator=(const called_abi &) = delete;

	uint64_t memory() const { return 0; }  // only the heap's count
	int lookup(radix_tree_item *x, int create, it_t *it) { return ops->lookup(m, x, create, it); }
	int rm(it_t *it) { return ops->rm(it); }
	int replace(it_t *it, radix_tree_item *x) { return ops->replace(it, x); }
	int set_tags(it_t *it, uint8_t tag) { return ops->set_tags(it, tag); }
	uint8_t get_tags(it_t *it) { return ops->get_tags(it); }
	int next_tags(uint64_t k, it_t *it, const radix_tree_tags *filter) { return ops->next_tags(k, it, filter); }
	void iterate(radix_tree_iterate_cb cb, void *arg) { ops->iterate(m, cb, arg); }
	void init_empty_it(it_t *it)
	{
		it->item = nullptr;
		it->map = m;
		it->stamp = 0;
	}
};

// How a caller reaches the sorted array of called_maps.h, the floor of the
// walks: only what a walk calls. fill replaces its items with xs, which must
// be in key order.
struct array_abi {
	static constexpr const char *name = "sorted array (called)";
	using it_t = called_array_it;
	const called_array_ops *ops = called_sorted_array();
	called_array *arr = nullptr;

	array_abi() = default;
	~array_abi() { ops->destroy(arr); }
	array_abi(const array_abi &) = delete;
	array_abi &operator=(const array_abi &) = delete;

	bool fill(const std::vector<item_rec *> &xs)
	{
		ops->destroy(arr);
		arr = ops->create(reinterpret_cast<radix_tree_item *const *>(xs.data()), xs.size());
		return arr != nullptr;
	}
	int next_tags(uint64_t k, it_t *it, const radix_tree_tags *filter) { return ops->next_tags(k, it, filter); }
	void iterate(radix_tree_iterate_cb cb, void *arg) { ops->iterate(arr, cb, arg); }
	// The array keeps no tags; only a filtered walk, which it has not,
	// would ask.
	uint8_t get_tags(it_t *) { return 0; }
	void init_empty_it(it_t *it)
	{
		it->item = nullptr;
		it->array = arr;
		it->pos = 0;
	}
};

// A structure with the radix tree's interface, used as the stress program
// uses the tree: the radix tree itself, and the called maps, which get
// exactly the tree's caller work.
template <class A>
struct abi_s {
	static constexpr const char *name = A::name;
	using it_t = typename A::it_t;
	A a;

	static radix_tree_item *ri(item_rec *x) { return reinterpret_cast<radix_tree_item *>(x); }
	static item_rec *ir(radix_tree_item *x) { return reinterpret_cast<item_rec *>(x); }

	uint64_t own_bytes() const { return a.memory(); }

	// The stress program's inline iterator function, as it writes it.
	void next_it_tags(it_t *it, const radix_tree_tags *filter)
	{
		if (it->item != nullptr)
			a.next_tags(it->item->key, it, filter);
	}
	static radix_tree_tags filter_of(std::initializer_list<uint8_t> vals)
	{
		radix_tree_tags f{};
		for (uint8_t v : vals)
			f.vals[f.nr++] = v;
		return f;
	}

	void add(item_rec *x, uint8_t tag)
	{
		it_t it;
		a.lookup(ri(x), 1, &it);
		a.set_tags(&it, tag);
	}
	void retag(item_rec *x, uint8_t tag)
	{
		it_t it;
		a.lookup(ri(x), 0, &it);
		a.set_tags(&it, tag);
	}
	bool del(uint64_t k)
	{
		radix_tree_item p{k};
		it_t it;
		a.lookup(&p, 0, &it);
		return a.rm(&it) == 0;
	}
	bool find(uint64_t k)
	{
		radix_tree_item p{k};
		it_t it;
		a.lookup(&p, 0, &it);
		return it.item != nullptr;
	}
	unsigned find_tag(uint64_t k)
	{
		radix_tree_item p{k};
		it_t it;
		a.lookup(&p, 0, &it);
		return it.item ? a.get_tags(&it) : 256;
	}
	uint8_t replace_seq(uint64_t k, item_rec *e, item_rec *probe, uint8_t tag)
	{
		probe->key = k;
		it_t it;
		a.lookup(ri(probe), 0, &it);
		a.replace(&it, ri(probe));
		a.lookup(ri(probe), 0, &it);
		a.replace(&it, ri(e));
		a.lookup(ri(probe), 0, &it);
		uint8_t old = a.get_tags(&it);
		a.set_tags(&it, tag);
		return old;
	}
	// Lookup, then the successors the stress program asks for.
	uint64_t lookup_seq(uint64_t k, unsigned steps)
	{
		radix_tree_item p{k};
		it_t it;
		a.lookup(&p, 0, &it);
		if (it.item) {
			a.next_tags(k, &it, nullptr);
			a.init_empty_it(&it);
			a.next_tags(k, &it, nullptr);
		}
		uint64_t sum = 0;
		for (unsigned n = 0; n < steps; n++) {
			a.next_tags(k, &it, nullptr);
			if (!it.item)
				break;
			k = it.item->key;
			sum += k;
		}
		return sum;
	}
	// From stored key k, steps successors.
	uint64_t successors(uint64_t k, unsigned steps)
	{
		radix_tree_item p{k};
		it_t it;
		a.lookup(&p, 0, &it);
		uint64_t sum = 0;
		for (unsigned n = 0; n < steps && it.item; n++) {
			a.next_tags(it.item->key, &it, nullptr);
			if (it.item)
				sum += it.item->key;
		}
		return sum;
	}
	void walk_cb(visit_tally &v) { a.iterate(visit_cb(), &v); }
	// Items of tag value tag (every item for -1) in key order from the
	// smallest, up to limit of them; each next step starts from the key of
	// the item in hand, as the stress program's walks do.
	uint64_t walk(int tag, uint64_t limit = UINT64_MAX)
	{
		visit_tally v;
		walk(tag, limit, v);
		return v.n;
	}
	void walk(int tag, uint64_t limit, visit_tally &v)
	{
		each(tag, limit, [&](it_t *it) {
			v.see(ir(it->item));
			if (tag >= 0)
				v.out_of_order += a.get_tags(it) != uint8_t(tag);
		});
	}
	// What walk(tag, limit) hands over, untimed.
	void collect(int tag, uint64_t limit, std::vector<item_rec *> &out)
	{
		each(tag, limit, [&](it_t *it) { out.push_back(ir(it->item)); });
	}
	// The walk both of those make: f(it) for each item handed over.
	template <class F>
	void each(int tag, uint64_t limit, F f)
	{
		radix_tree_tags ff = filter_of({uint8_t(tag)});
		const radix_tree_tags *filter = tag < 0 ? nullptr : &ff;
		it_t it;
		a.init_empty_it(&it);
		a.next_tags(0, &it, filter);
		for (uint64_t n = 0; it.item && n < limit; n++) {
			f(&it);
			next_it_tags(&it, filter);
		}
	}
	// The stress program's removal passes: the items of tags 0 and 1
	// through a filtered walk, then the rest through a plain one, each with
	// a second iterator one item ahead of the one removing. Up to limit
	// items each; the removed ones go to out.
	uint64_t remove_pass(bool first, uint64_t limit, item_rec **out, visit_tally &v)
	{
		radix_tree_tags f = filter_of({0, 1});
		const radix_tree_tags *filter = first ? &f : nullptr;
		it_t it, nxt;
		a.init_empty_it(&it);
		a.next_tags(0, &it, filter);
		nxt = it;
		next_it_tags(&nxt, filter);
		uint64_t n = 0;
		while (it.item && n < limit) {
			item_rec *x = ir(it.item);
			v.see(x);
			if (first)
				v.out_of_order += !first_pass_tag(x->tag);
			a.rm(&it);
			out[n++] = x;
			it = nxt;
			next_it_tags(&nxt, filter);
		}
		return n;
	}
};

using radix_s = abi_s<radix_abi>;

#ifdef KVO_BENCH_JUDY
struct judy_s {
	static constexpr const char *name = "JudyL";
	Pvoid_t a = nullptr;

	judy_s() = default;
	~judy_s() { JudyLFreeArray(&a, PJE0); }
	judy_s(const judy_s &) = delete;
	judy_s &operator=(const judy_s &) = delete;

	static item_rec *item(PPvoid_t v) { return static_cast<item_rec *>(*v); }

	uint64_t own_bytes() const { return JudyLMemUsed(a); }

	void add(item_rec *x, uint8_t)
	{
		PPvoid_t v = JudyLIns(&a, x->key, PJE0);
		if (!*v)
			*v = x;
	}
	void retag(item_rec *, uint8_t) {}  // the tag lives in the item
	bool del(uint64_t k) { return JudyLDel(&a, k, PJE0) == 1; }
	bool find(uint64_t k) { return JudyLGet(a, k, PJE0) != nullptr; }
	unsigned find_tag(uint64_t k)
	{
		PPvoid_t v = JudyLGet(a, k, PJE0);
		return v ? unsigned(item(v)->tag) : 256;
	}
	uint8_t replace_seq(uint64_t k, item_rec *e, item_rec *probe, uint8_t tag)
	{
		probe->key = k;
		PPvoid_t v = JudyLGet(a, k, PJE0);
		*v = probe;
		v = JudyLGet(a, k, PJE0);
		*v = e;
		v = JudyLGet(a, k, PJE0);
		item_rec *x = item(v);
		uint8_t old = uint8_t(x->tag);
		x->tag = tag;
		return old;
	}
	uint64_t lookup_seq(uint64_t k, unsigned steps)
	{
		Word_t idx = k;
		PPvoid_t v = JudyLGet(a, k, PJE0);
		if (v) {
			keep(JudyLNext(a, &idx, PJE0));
			idx = k;
			v = JudyLFirst(a, &idx, PJE0);
			v = JudyLNext(a, &idx, PJE0);
		} else {
			v = JudyLFirst(a, &idx, PJE0);
		}
		uint64_t sum = 0;
		for (unsigned n = 0; n < steps && v; n++) {
			sum += item(v)->key;
			v = JudyLNext(a, &idx, PJE0);
		}
		return sum;
	}
	uint64_t successors(uint64_t k, unsigned steps)
	{
		Word_t idx = k;
		PPvoid_t v = JudyLGet(a, k, PJE0);
		uint64_t sum = 0;
		for (unsigned n = 0; n < steps && v; n++) {
			v = JudyLNext(a, &idx, PJE0);
			if (v)
				sum += item(v)->key;
		}
		return sum;
	}
	void walk_cb(visit_tally &v)
	{
		radix_tree_iterate_cb cb = visit_cb();
		Word_t idx = 0;
		for (PPvoid_t p = JudyLFirst(a, &idx, PJE0); p; p = JudyLNext(a, &idx, PJE0))
			cb(nullptr, static_cast<radix_tree_item *>(*p), &v);
	}
	uint64_t walk(int tag, uint64_t limit = UINT64_MAX)
	{
		visit_tally v;
		walk(tag, limit, v);
		return v.n;
	}
	void walk(int tag, uint64_t limit, visit_tally &v)
	{
		Word_t idx = 0;
		for (PPvoid_t p = JudyLFirst(a, &idx, PJE0); p && v.n < limit; p = JudyLNext(a, &idx, PJE0)) {
			item_rec *x = item(p);
			if (tag < 0 || x->tag == uint64_t(tag))
				v.see(x);
		}
	}
	uint64_t remove_pass(bool first, uint64_t limit, item_rec **out, visit_tally &v)
	{
		uint64_t n = 0;
		Word_t idx = 0;
		PPvoid_t p = JudyLFirst(a, &idx, PJE0);
		while (p && n < limit) {
			item_rec *x = item(p);
			if (!first || first_pass_tag(x->tag)) {
				v.see(x);
				JudyLDel(&a, idx, PJE0);
				out[n++] = x;
			}
			p = JudyLNext(a, &idx, PJE0);
		}
		return n;
	}
};
#endif

// An ordered map of key to item pointer: std::map and absl::btree_map.
template <class M, const char *Name>
struct map_s {
	static constexpr const char *name = Name;
	M m;

	uint64_t own_bytes() const { return 0; }  // only the heap's count

	void add(item_rec *x, uint8_t) { m.emplace(x->key, x); }
	void retag(item_rec *, uint8_t) {}  // the tag lives in the item
	bool del(uint64_t k) { return m.erase(k) != 0; }
	bool find(uint64_t k) { return m.find(k) != m.end(); }
	unsigned find_tag(uint64_t k)
	{
		auto i = m.find(k);
		return i != m.end() ? unsigned(i->second->tag) : 256;
	}
	uint8_t replace_seq(uint64_t k, item_rec *e, item_rec *probe, uint8_t tag)
	{
		probe->key = k;
		auto i = m.find(k);
		i->second = probe;
		i = m.find(k);
		i->second = e;
		i = m.find(k);
		uint8_t old = uint8_t(i->second->tag);
		i->second->tag = tag;
		return old;
	}
	uint64_t lookup_seq(uint64_t k, unsigned steps)
	{
		auto i = m.find(k);
		if (i != m.end()) {
			keep(m.upper_bound(k) != m.end());
			i = m.lower_bound(k);
			++i;
		} else {
			i = m.lower_bound(k);
		}
		uint64_t sum = 0;
		for (unsigned n = 0; n < steps && i != m.end(); n++, ++i)
			sum += i->second->key;
		return sum;
	}
	uint64_t successors(uint64_t k, unsigned steps)
	{
		auto i = m.find(k);
		uint64_t sum = 0;
		for (unsigned n = 0; n < steps && i != m.end(); n++)
			if (++i != m.end())
				sum += i->second->key;
		return sum;
	}
	void walk_cb(visit_tally &v)
	{
		radix_tree_iterate_cb cb = visit_cb();
		for (auto &kv : m)
			cb(nullptr, reinterpret_cast<radix_tree_item *>(kv.second), &v);
	}
	uint64_t walk(int tag, uint64_t limit = UINT64_MAX)
	{
		visit_tally v;
		walk(tag, limit, v);
		return v.n;
	}
	void walk(int tag, uint64_t limit, visit_tally &v)
	{
		for (auto i = m.begin(); i != m.end() && v.n < limit; ++i)
			if (tag < 0 || i->second->tag == uint64_t(tag))
				v.see(i->second);
	}
	uint64_t remove_pass(bool first, uint64_t limit, item_rec **out, visit_tally &v)
	{
		uint64_t n = 0;
		auto i = m.begin();
		while (i != m.end() && n < limit) {
			item_rec *x = i->second;
			if (first && !first_pass_tag(x->tag)) {
				++i;
				continue;
			}
			v.see(x);
			i = m.erase(i);
			out[n++] = x;
		}
		return n;
	}
};

const char kStdMapName[] = "std::map";
using stdmap_s = map_s<std::map<uint64_t, item_rec *>, kStdMapName>;
#ifdef KVO_BENCH_ABSL
const char kBtreeName[] = "absl::btree_map";
using btree_s = map_s<absl::btree_map<uint64_t, item_rec *>, kBtreeName>;
#endif

const char kCalledStdMapName[] = "std::map (called)";
using called_stdmap_s = abi_s<called_abi<called_std_map, kCalledStdMapName>>;
#ifdef KVO_BENCH_ABSL
const char kCalledBtreeName[] = "absl::btree_map (called)";
using called_btree_s = abi_s<called_abi<called_btree_map, kCalledBtreeName>>;
#endif

// The walks' floor: abi_s's walks, and nothing else of it, over array_abi.
using walk_floor_s = abi_s<array_abi>;

}  // namespace
