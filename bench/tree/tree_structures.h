// The structures both tree benchmarks time, behind one interface: the radix
// tree and JudyL, with the items as the stress program keeps them. Each
// operation does what the stress program does with the tree (an insertion
// is a lookup that creates, then the tag is set), so the two benchmarks
// measure the same calls.
#pragma once

#include <stdint.h>
#include <time.h>

#ifdef KVO_BENCH_JUDY
#include <Judy.h>
#endif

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

// --- the structures ------------------------------------------------------

struct radix_s {
	static constexpr const char *name = "radix";
	radix_tree t;

	radix_s() { radix_tree_init(&t); }
	~radix_s() { radix_tree_finit(&t); }
	radix_s(const radix_s &) = delete;
	radix_s &operator=(const radix_s &) = delete;

	static radix_tree_item *ri(item_rec *x) { return reinterpret_cast<radix_tree_item *>(x); }

	uint64_t own_bytes() const { return radix_tree_memory(&t); }

	void add(item_rec *x, uint8_t tag)
	{
		radix_tree_it it;
		radix_tree_lookup(&t, ri(x), 1, &it);
		radix_tree_set_tags(&it, tag);
	}
	void retag(item_rec *x, uint8_t tag)
	{
		radix_tree_it it;
		radix_tree_lookup(&t, ri(x), 0, &it);
		radix_tree_set_tags(&it, tag);
	}
	bool del(uint64_t k)
	{
		radix_tree_item p{k};
		radix_tree_it it;
		radix_tree_lookup(&t, &p, 0, &it);
		return radix_tree_rm(&it) == 0;
	}
	bool find(uint64_t k)
	{
		radix_tree_item p{k};
		radix_tree_it it;
		radix_tree_lookup(&t, &p, 0, &it);
		return it.item != nullptr;
	}
	unsigned find_tag(uint64_t k)
	{
		radix_tree_item p{k};
		radix_tree_it it;
		radix_tree_lookup(&t, &p, 0, &it);
		return it.item ? radix_tree_get_tags(&it) : 256;
	}
	uint8_t replace_seq(uint64_t k, item_rec *e, item_rec *probe, uint8_t tag)
	{
		probe->key = k;
		radix_tree_it it;
		radix_tree_lookup(&t, ri(probe), 0, &it);
		radix_tree_replace(&it, ri(probe));
		radix_tree_lookup(&t, ri(probe), 0, &it);
		radix_tree_replace(&it, ri(e));
		radix_tree_lookup(&t, ri(probe), 0, &it);
		uint8_t old = radix_tree_get_tags(&it);
		radix_tree_set_tags(&it, tag);
		return old;
	}
	// Lookup, then the successors the stress program asks for.
	uint64_t lookup_seq(uint64_t k, unsigned steps)
	{
		radix_tree_item p{k};
		radix_tree_it it;
		radix_tree_lookup(&t, &p, 0, &it);
		if (it.item) {
			radix_tree_next_tags(k, &it, nullptr);
			it = {nullptr, &t, &t, t.stamp};
			radix_tree_next_tags(k, &it, nullptr);
		}
		uint64_t sum = 0;
		for (unsigned n = 0; n < steps; n++) {
			radix_tree_next_tags(k, &it, nullptr);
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
		radix_tree_it it;
		radix_tree_lookup(&t, &p, 0, &it);
		uint64_t sum = 0;
		for (unsigned n = 0; n < steps && it.item; n++) {
			radix_tree_next_tags(it.item->key, &it, nullptr);
			if (it.item)
				sum += it.item->key;
		}
		return sum;
	}
	// Items of tag value tag (every item for -1) in key order from the
	// smallest, up to limit of them.
	uint64_t walk(int tag, uint64_t limit = UINT64_MAX)
	{
		radix_tree_tags f{};
		f.nr = 1;
		f.vals[0] = uint8_t(tag);
		const radix_tree_tags *filter = tag < 0 ? nullptr : &f;
		radix_tree_it it{nullptr, &t, &t, t.stamp};
		radix_tree_next_tags(0, &it, filter);
		uint64_t n = 0;
		while (it.item && n < limit) {
			n++;
			radix_tree_next_tags(it.item->key, &it, filter);
		}
		return n;
	}
};

#ifdef KVO_BENCH_JUDY
struct judy_s {
	static constexpr const char *name = "JudyL";
	Pvoid_t a = nullptr;

	judy_s() = default;
	~judy_s() { JudyLFreeArray(&a, PJE0); }
	judy_s(const judy_s &) = delete;
	judy_s &operator=(const judy_s &) = delete;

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
		return v ? unsigned(static_cast<item_rec *>(*v)->tag) : 256;
	}
	uint8_t replace_seq(uint64_t k, item_rec *e, item_rec *probe, uint8_t tag)
	{
		probe->key = k;
		PPvoid_t v = JudyLGet(a, k, PJE0);
		*v = probe;
		v = JudyLGet(a, k, PJE0);
		*v = e;
		v = JudyLGet(a, k, PJE0);
		item_rec *x = static_cast<item_rec *>(*v);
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
			sum += static_cast<item_rec *>(*v)->key;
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
				sum += static_cast<item_rec *>(*v)->key;
		}
		return sum;
	}
	uint64_t walk(int tag, uint64_t limit = UINT64_MAX)
	{
		uint64_t n = 0;
		Word_t idx = 0;
		for (PPvoid_t v = JudyLFirst(a, &idx, PJE0); v && n < limit; v = JudyLNext(a, &idx, PJE0)) {
			item_rec *x = static_cast<item_rec *>(*v);
			n += tag < 0 ? x->key != 0 : x->tag == uint64_t(tag);
		}
		return n;
	}
};
#endif

}  // namespace
