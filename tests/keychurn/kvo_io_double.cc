// Fault-injecting stand-in for libkvo_io's radix tree, for keychurn's tests.
//
// Built as libkvo_io.so.1 in a directory of its own and picked with
// LD_LIBRARY_PATH; the diagnostics are the library's own sources. Without a
// fault it is a correct tree (an ordered map), so a clean run against it must
// trip nothing. KEYCHURN_FAULT names one fault, injected once (or, for the
// pass faults, for the whole pass); the first injection prints
// "keychurn-double: injected NAME" so a test can tell a fault that never got
// its chance from one the program missed.
//
// The faults aim at one check each, so the double has to know which of
// keychurn's operations and passes a call belongs to. The operations are told
// apart by their trace sites (run with KVO_TRACE_LIST set to a name no site
// has: every site then calls kvo_trace, which lands here and prints nothing);
// del_random traces after its calls, so a lookup that belongs to no traced
// operation is a deletion's. The passes are told apart by their calls:
// radix_tree_iterate, then unfiltered steps, then one-value filters, then the
// two-value filter, then unfiltered steps again.
//
// KEYCHURN_DOUBLE_LOG=1 prints every call with its answer, naming items by
// key and shadow index (never by address), so two runs can be compared.
// radix_tree_finit prints one "keychurn-double: finit: ..." line of counts.
#include <dlfcn.h>
#include <errno.h>
#include <kvo_diag.h>
#include <radix_tree.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string_view>
#include <vector>

#include "trace.h"

#define DOUBLE_EXPORT __attribute__((visibility("default")))


namespace {

// Program structure the faults need: a shadow entry is two words, key then tag.
constexpr uint64_t kNrItems = uint64_t(1) << 24;
constexpr uint64_t kEntryBytes = 16;
constexpr uint8_t kTagAbove3 = 200;
constexpr uint64_t kHighKey = 0xfffffffffffffff0ull;

enum class fault {
	none,
	del_misses_present,
	del_phantom,
	del_phantom_uncounted,
	del_rm_ignored,
	add_result_error,
	add_wrong_item,
	replace_lookup1_error,
	replace_ignored,
	replace_lookup3_error,
	replace_tag_lie,
	replace_tag_above_3,
	lookup_error,
	lookup_phantom,
	lookup_wrong_item,
	lookup_next_stays,
	lookup_next_from_empty_skips,
	lookup_walk_skips,
	cb_swap,
	cb_repeat,
	cb_skip,
	walk_swap,
	walk_repeat,
	walk_cycle,
	tag_walk_wrong_value,
	tag_walk_foreign_tag,
	tag_walk_stuck,
	tag_walk_skip,
	tree_tag_count_off,
	uncounted_item_tag_above_3,
	filtered_removal_wrong_tag,
	filtered_removal_foreign_item,
	filtered_removal_stuck,
	filtered_removal_skip,
	rm_keeps_tag_count,
	full_removal_stuck,
	full_removal_skip,
};

struct fault_name {
	const char *name;
	fault f;
};

const fault_name kFaults[] = {
	{"none", fault::none},
	{"del_misses_present", fault::del_misses_present},
	{"del_phantom", fault::del_phantom},
	{"del_phantom_uncounted", fault::del_phantom_uncounted},
	{"del_rm_ignored", fault::del_rm_ignored},
	{"add_result_error", fault::add_result_error},
	{"add_wrong_item", fault::add_wrong_item},
	{"replace_lookup1_error", fault::replace_lookup1_error},
	{"replace_ignored", fault::replace_ignored},
	{"replace_lookup3_error", fault::replace_lookup3_error},
	{"replace_tag_lie", fault::replace_tag_lie},
	{"replace_tag_above_3", fault::replace_tag_above_3},
	{"lookup_error", fault::lookup_error},
	{"lookup_phantom", fault::lookup_phantom},
	{"lookup_wrong_item", fault::lookup_wrong_item},
	{"lookup_next_stays", fault::lookup_next_stays},
	{"lookup_next_from_empty_skips", fault::lookup_next_from_empty_skips},
	{"lookup_walk_skips", fault::lookup_walk_skips},
	{"cb_swap", fault::cb_swap},
	{"cb_repeat", fault::cb_repeat},
	{"cb_skip", fault::cb_skip},
	{"walk_swap", fault::walk_swap},
	{"walk_repeat", fault::walk_repeat},
	{"walk_cycle", fault::walk_cycle},
	{"tag_walk_wrong_value", fault::tag_walk_wrong_value},
	{"tag_walk_foreign_tag", fault::tag_walk_foreign_tag},
	{"tag_walk_stuck", fault::tag_walk_stuck},
	{"tag_walk_skip", fault::tag_walk_skip},
	{"tree_tag_count_off", fault::tree_tag_count_off},
	{"uncounted_item_tag_above_3", fault::uncounted_item_tag_above_3},
	{"filtered_removal_wrong_tag", fault::filtered_removal_wrong_tag},
	{"filtered_removal_foreign_item", fault::filtered_removal_foreign_item},
	{"filtered_removal_stuck", fault::filtered_removal_stuck},
	{"filtered_removal_skip", fault::filtered_removal_skip},
	{"rm_keeps_tag_count", fault::rm_keeps_tag_count},
	{"full_removal_stuck", fault::full_removal_stuck},
	{"full_removal_skip", fault::full_removal_skip},
};

// Which operation or pass of keychurn a call belongs to.
enum class op { none, del, add, replace, lookup };
enum class phase { loop, cb_walk, iter_walk, tag_walk, filtered_removal, full_removal };

struct slot {
	radix_tree_item *item;
	uint8_t tag;
};
using slot_map = std::map<uint64_t, slot>;

// The items in key order, and per tag value the same items, so that a filtered
// step costs a few lookups however many items the filter passes over (the
// walk-limit faults take 2^24 steps).
using key_set = std::map<uint64_t, slot_map::iterator>;

// Where the last step of a container landed, valid while nothing changed: a
// walk asks for the item above the one it was given, which is then one
// increment away.
template <typename Ordered>
struct step_cache {
	uint64_t gen = 0;  // 0: never valid
	uint64_t key = 0;
	typename Ordered::iterator pos;
};

struct store {
	slot_map m;
	key_set by_tag[RADIX_TREE_TAG_VALUES];
	uint64_t gen = 1;  // bumped by every change
	step_cache<slot_map> m_cache;
	step_cache<key_set> tag_cache[RADIX_TREE_TAG_VALUES];
};

struct state {
	fault f = fault::none;
	bool fired = false;
	bool log = false;
	unsigned char *items = nullptr;  // keychurn's g_items
	bool key_base_known = false;
	uint64_t key_base = 0;

	op cur = op::none;
	int op_lookups = 0;     // lookups of the current replace or lookup operation
	int op_nexts = 0;       // steps of the current lookup operation
	bool op_found = false;  // the lookup operation's lookup found its key

	phase ph = phase::loop;
	uint8_t tag_v = 0;
	int walk_repeats = 0;
	bool foreign_set = false;  // the item a filter fault lets through, fixed once
	uint64_t foreign_key = 0;
	uint64_t removed[2] = {0, 0};  // by the filtered and the full removal
	uint64_t tags_at_passes[4] = {0, 0, 0, 0};
};

state g;
// Stand-ins the faults hand out: never stored, each a lone object so that a
// read past one is caught by the address sanitizer.
radix_tree_item g_phantom;
radix_tree_item g_foreign;
radix_tree_item g_uncounted;

__attribute__((constructor)) void read_fault()
{
	const char *v = std::getenv("KEYCHURN_FAULT");
	if (v != nullptr) {
		bool known = false;
		for (const fault_name &n : kFaults)
			if (std::strcmp(n.name, v) == 0) {
				g.f = n.f;
				known = true;
			}
		if (!known) {
			std::fprintf(stderr, "keychurn-double: unknown KEYCHURN_FAULT=\"%s\"\n", v);
			std::_Exit(2);
		}
	}
	const char *log = std::getenv("KEYCHURN_DOUBLE_LOG");
	g.log = log != nullptr && std::strcmp(log, "1") == 0;
}

const char *fault_text(fault f)
{
	for (const fault_name &n : kFaults)
		if (n.f == f)
			return n.name;
	return "?";
}

// True once, when fault f is the one asked for and has not fired yet.
bool inject(fault f)
{
	if (g.f != f || g.fired)
		return false;
	g.fired = true;
	std::fprintf(stderr, "keychurn-double: injected %s\n", fault_text(f));
	return true;
}

// A fault that holds for a whole pass: announced once, true every time.
bool inject_always(fault f)
{
	if (g.f != f)
		return false;
	if (!g.fired) {
		g.fired = true;
		std::fprintf(stderr, "keychurn-double: injected %s\n", fault_text(f));
	}
	return true;
}

store &store_of(radix_tree *tree)
{
	return *static_cast<store *>(tree->priv[0]);
}

slot_map &map_of(radix_tree *tree)
{
	return store_of(tree).m;
}

template <typename Pair>
uint64_t first_key(const Pair &p)
{
	return p.first;
}

unsigned char *shadow_table()
{
	if (g.items == nullptr)
		g.items = static_cast<unsigned char *>(dlsym(RTLD_DEFAULT, "g_items"));
	return g.items;
}

// Index of item in g_items, or -1.
int64_t shadow_index(const radix_tree_item *item)
{
	unsigned char *base = shadow_table();
	auto p = reinterpret_cast<uintptr_t>(item), b = reinterpret_cast<uintptr_t>(base);
	if (base == nullptr || p < b || p - b >= kNrItems * kEntryBytes || (p - b) % kEntryBytes != 0)
		return -1;
	return static_cast<int64_t>((p - b) / kEntryBytes);
}

// Shadow index of a key, or -1 while the key base is unknown.
int64_t index_of_key(uint64_t key)
{
	if (!g.key_base_known || key < g.key_base || key - g.key_base >= kNrItems)
		return -1;
	return static_cast<int64_t>(key - g.key_base);
}

uint64_t shadow_tag(int64_t idx)
{
	uint64_t tag;
	std::memcpy(&tag, shadow_table() + idx * kEntryBytes + 8, sizeof(tag));
	return tag;
}

void describe(char *buf, size_t n, const radix_tree_item *item)
{
	if (item == nullptr)
		std::snprintf(buf, n, "null");
	else if (int64_t idx = shadow_index(item); idx >= 0)
		std::snprintf(buf, n, "g_items[%#llx]", (unsigned long long)idx);
	else
		std::snprintf(buf, n, "other(%#llx)", (unsigned long long)item->key);
}

void log_call(const char *what, uint64_t key, const radix_tree_it *it, int r)
{
	if (!g.log)
		return;
	char d[64];
	describe(d, sizeof(d), it->item);
	std::fprintf(stderr, "keychurn-double: %s %#llx -> %d %s\n", what, (unsigned long long)key, r, d);
}

void set_it(radix_tree *tree, radix_tree_it *it, radix_tree_item *item)
{
	it->item = item;
	it->tree = tree;
	it->node = tree;
	it->stamp = tree->stamp;
}

void count_tag(radix_tree *tree, uint8_t tag, int delta)
{
	tree->tag_count[tag] += static_cast<uint64_t>(delta);
}

void update_dir_nodes(radix_tree *tree)
{
	tree->dir_nodes = map_of(tree).size() / 16;
}

void store_item(radix_tree *tree, radix_tree_item *item, uint8_t tag)
{
	store &st = store_of(tree);
	st.gen++;
	auto s = st.m.insert_or_assign(item->key, slot{item, tag}).first;
	st.by_tag[tag][item->key] = s;
	count_tag(tree, tag, 1);
	update_dir_nodes(tree);
}

// Removes s; the tree's tag count follows unless count is false.
void erase_item(radix_tree *tree, slot_map::iterator s, bool count)
{
	store &st = store_of(tree);
	st.gen++;
	st.by_tag[s->second.tag].erase(s->first);
	if (count)
		count_tag(tree, s->second.tag, -1);
	st.m.erase(s);
	update_dir_nodes(tree);
}

void retag(radix_tree *tree, slot_map::iterator s, uint8_t tag)
{
	store &st = store_of(tree);
	st.gen++;
	st.by_tag[s->second.tag].erase(s->first);
	count_tag(tree, s->second.tag, -1);
	s->second.tag = tag;
	st.by_tag[tag][s->first] = s;
	count_tag(tree, tag, 1);
}

// Keys below every stored one are common (a zeroed key restarts a walk at
// 0), so they skip the descent: the walk-limit faults take 2^24 steps each.
template <typename Ordered>
typename Ordered::iterator bound_of(const store &st, Ordered &keys, step_cache<Ordered> &c, uint64_t key, bool above)
{
	typename Ordered::iterator r;
	if (keys.empty() || key < first_key(*keys.begin()))
		r = keys.begin();
	else if (above && c.gen == st.gen && c.key == key)
		r = std::next(c.pos);
	else
		r = above ? keys.upper_bound(key) : keys.lower_bound(key);
	if (r != keys.end())
		c = {st.gen, first_key(*r), r};
	return r;
}

slot_map::iterator find_key(store &st, uint64_t key)
{
	step_cache<slot_map> &c = st.m_cache;
	if (c.gen == st.gen && c.key == key)
		return c.pos;
	if (st.m.empty() || key < st.m.begin()->first)
		return st.m.end();
	auto s = st.m.find(key);
	if (s != st.m.end())
		c = {st.gen, key, s};
	return s;
}

// The item a step from key reaches: the first matching one above key (above
// is true) or not below it; extra, when not null, matches too.
slot_map::iterator step(radix_tree *tree, uint64_t key, bool above, const radix_tree_tags *filter,
			const uint64_t *extra)
{
	store &st = store_of(tree);
	if (filter == nullptr)
		return bound_of(st, st.m, st.m_cache, key, above);
	auto best = st.m.end();
	for (uint32_t n = 0; n < filter->nr && n < RADIX_TREE_FILTER_MAX; n++) {
		uint8_t v = filter->vals[n];
		auto b = bound_of(st, st.by_tag[v], st.tag_cache[v], key, above);
		if (b != st.by_tag[v].end() && (best == st.m.end() || b->first < best->first))
			best = b->second;
	}
	if (extra != nullptr && (above ? *extra > key : *extra >= key) &&
	    (best == st.m.end() || *extra < best->first)) {
		auto e = st.m.find(*extra);
		if (e != st.m.end())
			best = e;
	}
	if (best != st.m.end())
		st.m_cache = {st.gen, best->first, best};
	return best;
}

// The n-th stored item in key order (0-based), or end.
slot_map::iterator nth(slot_map &m, size_t n)
{
	return m.size() > n ? std::next(m.begin(), static_cast<long>(n)) : m.end();
}

// The first stored item with tag value v, or end.
slot_map::iterator first_with_tag(radix_tree *tree, uint8_t v)
{
	store &st = store_of(tree);
	return st.by_tag[v].empty() ? st.m.end() : st.by_tag[v].begin()->second;
}


// Substitutions made once, as the passes begin.
void start_passes(radix_tree *tree)
{
	slot_map &m = map_of(tree);
	for (const auto &kv : m)
		if (kv.second.tag < 4)
			g.tags_at_passes[kv.second.tag]++;
	if (inject(fault::tree_tag_count_off))
		tree->tag_count[2]++;
	if (inject(fault::uncounted_item_tag_above_3)) {
		g_uncounted.key = kHighKey;
		store_item(tree, &g_uncounted, kTagAbove3);
	}
	if (g.f == fault::filtered_removal_foreign_item) {
		auto s = first_with_tag(tree, 0);
		if (s != m.end() && inject(fault::filtered_removal_foreign_item)) {
			g_foreign.key = s->first;
			s->second.item = &g_foreign;
		}
	}
}

}  // namespace

extern "C" {

DOUBLE_EXPORT void kvo_trace(int level, kvo_location *loc, const char *fmt, ...)
{
	std::string_view func(loc->func);
	if (func == "del_random") {
		g.cur = op::none;
	} else if (func == "add_item") {
		g.cur = op::add;
	} else if (func == "replace_item") {
		g.cur = op::replace;
		g.op_lookups = 0;
	} else if (func == "lookup_item") {
		g.cur = op::lookup;
		g.op_lookups = 0;
		g.op_nexts = 0;
		g.op_found = false;
	}
	va_list ap;
	va_start(ap, fmt);
	kvo::trace_vprint(level, loc, fmt, ap);
	va_end(ap);
}

DOUBLE_EXPORT int radix_tree_init(radix_tree *tree)
{
	std::memset(tree, 0, sizeof(*tree));
	tree->priv[0] = new store;
	return 0;
}

DOUBLE_EXPORT void radix_tree_finit(radix_tree *tree)
{
	store *st = static_cast<store *>(tree->priv[0]);
	std::fprintf(stderr,
		     "keychurn-double: finit: %zu items left; filtered removal removed %llu, full removal removed "
		     "%llu; tags at the passes 0:%llu 1:%llu 2:%llu 3:%llu\n",
		     st->m.size(), (unsigned long long)g.removed[0], (unsigned long long)g.removed[1],
		     (unsigned long long)g.tags_at_passes[0], (unsigned long long)g.tags_at_passes[1],
		     (unsigned long long)g.tags_at_passes[2], (unsigned long long)g.tags_at_passes[3]);
	delete st;
	std::memset(tree, 0, sizeof(*tree));
}

DOUBLE_EXPORT int radix_tree_lookup(radix_tree *tree, radix_tree_item *key_item, int create, radix_tree_it *it)
{
	slot_map &m = map_of(tree);
	uint64_t key = key_item->key;
	auto s = m.find(key);
	bool found = s != m.end();
	radix_tree_item *answer = found ? s->second.item : nullptr;
	int r = 0;

	if (create) {
		int64_t idx = shadow_index(key_item);
		if (idx >= 0 && !g.key_base_known) {
			g.key_base = key - static_cast<uint64_t>(idx);
			g.key_base_known = true;
		}
		if (!found) {
			store_item(tree, key_item, 0);
			answer = key_item;
			if (idx >= 0 && inject(fault::add_result_error))
				r = -ENOMEM;
			if (idx >= 0 && inject(fault::add_wrong_item)) {
				g_phantom.key = key;
				answer = &g_phantom;
			}
		}
	} else if (g.cur == op::replace && g.op_lookups < 3) {
		int n = ++g.op_lookups;
		if ((n == 1 && inject(fault::replace_lookup1_error)) || (n == 3 && inject(fault::replace_lookup3_error)))
			r = -EIO;
	} else if (g.cur == op::lookup && g.op_lookups == 0) {
		g.op_lookups = 1;
		g.op_found = found;
		if (inject(fault::lookup_error))
			r = -EIO;
		if (!found && inject(fault::lookup_phantom)) {
			g_phantom.key = key;
			answer = &g_phantom;
		}
		if (found && inject(fault::lookup_wrong_item)) {
			g_phantom.key = key;
			answer = &g_phantom;
		}
	} else {
		// A deletion's lookup.
		g.cur = op::del;
		if (found && inject(fault::del_misses_present))
			answer = nullptr;
		if (!found && (g.f == fault::del_phantom || g.f == fault::del_phantom_uncounted)) {
			int64_t idx = index_of_key(key);
			uint64_t tag = idx >= 0 ? shadow_tag(idx) : 0;
			bool counted = tag < 4 && tree->tag_count[tag] != 0;
			if (inject(counted ? fault::del_phantom : fault::del_phantom_uncounted)) {
				g_phantom.key = key;
				answer = &g_phantom;
			}
		}
	}
	set_it(tree, it, answer);
	log_call(create ? "lookup create" : "lookup", key, it, r);
	return r;
}

DOUBLE_EXPORT int radix_tree_rm(radix_tree_it *it)
{
	radix_tree *tree = it->tree;
	int r = -ENOENT;
	if (it->item == &g_phantom) {
		r = 0;  // the phantom the deletion was handed "goes"
	} else if (it->item != nullptr) {
		slot_map &m = map_of(tree);
		auto s = find_key(store_of(it->tree), it->item->key);
		if (s != m.end() && s->second.item == it->item) {
			r = 0;
			bool keep = g.cur == op::del && g.ph == phase::loop && inject(fault::del_rm_ignored);
			if (!keep) {
				erase_item(tree, s, !(g.ph == phase::filtered_removal && inject(fault::rm_keeps_tag_count)));
				if (g.ph == phase::filtered_removal)
					g.removed[0]++;
				else if (g.ph == phase::full_removal)
					g.removed[1]++;
			}
		}
	}
	log_call("rm", it->item ? it->item->key : 0, it, r);
	return r;
}

DOUBLE_EXPORT int radix_tree_replace(radix_tree_it *it, radix_tree_item *new_item)
{
	int r = -ENOENT;
	if (it->item != nullptr) {
		slot_map &m = map_of(it->tree);
		auto s = find_key(store_of(it->tree), it->item->key);
		if (s == m.end()) {
			r = -ENOENT;
		} else if (new_item->key != s->first) {
			r = -EINVAL;
		} else {
			r = 0;
			if (!inject(fault::replace_ignored)) {
				s->second.item = new_item;
				it->item = new_item;
			}
		}
	}
	log_call("replace", new_item->key, it, r);
	return r;
}

DOUBLE_EXPORT int radix_tree_set_tags(radix_tree_it *it, uint8_t tag)
{
	int r = -ENOENT;
	if (it->item != nullptr) {
		slot_map &m = map_of(it->tree);
		auto s = find_key(store_of(it->tree), it->item->key);
		if (s != m.end()) {
			retag(it->tree, s, tag);
			r = 0;
		}
	}
	log_call("set_tags", tag, it, r);
	return r;
}

DOUBLE_EXPORT uint8_t radix_tree_get_tags(radix_tree_it *it)
{
	uint8_t tag = 0;
	if (it->item != nullptr) {
		slot_map &m = map_of(it->tree);
		auto s = find_key(store_of(it->tree), it->item->key);
		if (s != m.end())
			tag = s->second.tag;
	}
	if (g.cur == op::replace && g.ph == phase::loop && tag >= 2) {
		if (g.f == fault::replace_tag_lie && it->tree->tag_count[tag ^ 1] != 0 && inject(fault::replace_tag_lie))
			tag ^= 1;
		else if (inject(fault::replace_tag_above_3))
			tag = kTagAbove3;
	}
	if (g.ph == phase::tag_walk && inject(fault::tag_walk_wrong_value))
		tag = (tag + 1) & 3;
	log_call("get_tags", tag, it, 0);
	return tag;
}

DOUBLE_EXPORT int radix_tree_next_tags(uint64_t key, radix_tree_it *it, const radix_tree_tags *filter)
{
	radix_tree *tree = it->tree;
	slot_map &m = map_of(tree);
	bool from_item = it->item != nullptr;

	if (g.ph != phase::loop) {
		if (filter == nullptr)
			g.ph = g.ph >= phase::tag_walk ? phase::full_removal : phase::iter_walk;
		else if (filter->nr == 1) {
			g.ph = phase::tag_walk;
			g.tag_v = filter->vals[0];
		} else {
			g.ph = phase::filtered_removal;
		}
	}

	// Faults that keep the iterator where it is.
	bool stuck = from_item && ((g.ph == phase::tag_walk && g.tag_v == 0 && inject_always(fault::tag_walk_stuck)) ||
				   (g.ph == phase::filtered_removal && inject_always(fault::filtered_removal_stuck)) ||
				   (g.ph == phase::full_removal && inject_always(fault::full_removal_stuck)));
	if (stuck) {
		log_call("next (stuck)", key, it, 0);
		return 0;
	}

	// A tag-0 walk that also takes the first tag-2 item; a filtered removal likewise.
	const uint64_t *foreign = nullptr;
	if ((g.ph == phase::tag_walk && g.tag_v == 0 && g.f == fault::tag_walk_foreign_tag) ||
	    (g.ph == phase::filtered_removal && g.f == fault::filtered_removal_wrong_tag)) {
		if (!g.foreign_set) {
			auto f = first_with_tag(tree, 2);
			g.foreign_set = f != m.end();
			g.foreign_key = g.foreign_set ? f->first : 0;
		}
		if (g.foreign_set)
			foreign = &g.foreign_key;
	}

	auto s = step(tree, key, from_item, filter, foreign);
	if (s != m.end() && foreign != nullptr && s->first == *foreign)
		inject_always(g.f);

	if (g.ph == phase::loop && g.cur == op::lookup) {
		int n = ++g.op_nexts;
		bool walk_step = g.op_found ? n >= 3 : n >= 1;
		if (g.op_found && n == 1 && inject(fault::lookup_next_stays))
			s = m.find(key);
		if (g.op_found && n == 2 && inject(fault::lookup_next_from_empty_skips) && s != m.end())
			++s;
		if (walk_step && s != m.end() && std::next(s) != m.end() && inject(fault::lookup_walk_skips))
			++s;
	}

	// Skips: the first item a walk would return is passed over.
	if (!from_item && s != m.end() &&
	    ((g.ph == phase::tag_walk && g.tag_v == 1 && inject(fault::tag_walk_skip)) ||
	     (g.ph == phase::filtered_removal && inject(fault::filtered_removal_skip)) ||
	     (g.ph == phase::full_removal && inject(fault::full_removal_skip)))) {
		s = step(tree, s->first, true, filter, nullptr);
	}

	// Order faults of the iterator walk, told by the key asked from: the walk
	// goes 0, 2, 1, 3 (swap); 0, 1, 1, 3 (repeat); 0, 1, 2, 1, 2, ... (cycle).
	bool order_fault = g.f == fault::walk_swap || g.f == fault::walk_repeat || g.f == fault::walk_cycle;
	if (order_fault && g.ph == phase::iter_walk && from_item && m.size() >= 3) {
		auto i0 = nth(m, 0), i1 = nth(m, 1), i2 = nth(m, 2), i3 = nth(m, 3);
		if (g.f == fault::walk_swap) {
			if (key == i0->first)
				s = i2;
			else if (key == i2->first)
				s = i1;
			else if (key == i1->first)
				s = i3;
			inject_always(g.f);
		} else if (g.f == fault::walk_repeat && key == i1->first) {
			s = g.walk_repeats++ == 0 ? i1 : i3;
			inject_always(g.f);
		} else if (g.f == fault::walk_cycle && key == i2->first) {
			s = i1;
			inject_always(g.f);
		}
	}

	set_it(tree, it, s == m.end() ? nullptr : s->second.item);
	log_call(filter ? "next_tags" : "next", key, it, s == m.end() ? -ENOENT : 0);
	return s == m.end() ? -ENOENT : 0;
}

DOUBLE_EXPORT void radix_tree_iterate(radix_tree *tree, radix_tree_iterate_cb cb, void *arg)
{
	g.ph = phase::cb_walk;
	start_passes(tree);
	std::vector<radix_tree_item *> order;
	for (const auto &kv : map_of(tree))
		order.push_back(kv.second.item);
	if (order.size() >= 3) {
		if (inject(fault::cb_swap))
			std::swap(order[1], order[2]);
		else if (inject(fault::cb_repeat))
			order[1] = order[0];
		else if (inject(fault::cb_skip))
			order.erase(order.begin() + 1);
	}
	for (radix_tree_item *item : order)
		cb(tree, item, arg);
	g.ph = phase::iter_walk;
}

DOUBLE_EXPORT uint64_t radix_tree_memory(const radix_tree *tree)
{
	return map_of(const_cast<radix_tree *>(tree)).size() * (sizeof(slot) + sizeof(uint64_t));
}

}  // extern "C"
