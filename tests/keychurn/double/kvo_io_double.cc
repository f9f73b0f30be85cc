// Fault-injecting stand-in for libkvo_io's radix tree, for keychurn's tests.
//
// Built as libkvo_io.so.1 in a directory of its own and picked with
// LD_LIBRARY_PATH; the diagnostics are the library's own. Three layers: a
// correct tree (ordered_tree.h), the position of keychurn the call belongs to
// (position.h), and the one fault KEYCHURN_FAULT asks for (fault_layer.h).
// Without a fault the double is a correct tree, so a clean run against it must
// trip nothing. A fault needs keychurn's trace sites to reach the double: run
// with KVO_TRACE_LIST set to a name no site has, and nothing prints.
//
// KEYCHURN_DOUBLE_LOG=1 prints every call with its answer, naming items by
// key and shadow index (never by address), so two runs can be compared.
// radix_tree_finit prints one "keychurn-double: finit: ..." line of counts.
#include <errno.h>
#include <kvo_diag.h>
#include <radix_tree.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "fault_layer.h"
#include "ordered_tree.h"
#include "position.h"
#include "shadow.h"
#include "diag/trace.h"

#define DOUBLE_EXPORT __attribute__((visibility("default")))

namespace {

using namespace keychurn_double;
using kvo_test::point_it;
using kvo_test::tree_of;

struct double_state {
	fault_layer faults{fault_layer::from_environment()};
	position_tracker where;
	shadow_table shadow;
	bool log = false;
	uint64_t removed_by_filtered = 0;
	uint64_t removed_by_full = 0;
	uint64_t tags_at_passes[4] = {0, 0, 0, 0};
};

double_state &g()
{
	static double_state *state = new double_state;  // never freed: exit handlers may trace
	return *state;
}

__attribute__((constructor)) void read_settings()
{
	const char *log = std::getenv("KEYCHURN_DOUBLE_LOG");
	g().log = log != nullptr && std::strcmp(log, "1") == 0;
}

void describe(char *buf, size_t n, const radix_tree_item *item)
{
	if (item == nullptr)
		std::snprintf(buf, n, "null");
	else if (int64_t index = g().shadow.index_of(item); index >= 0)
		std::snprintf(buf, n, "g_items[%#llx]", (unsigned long long)index);
	else
		std::snprintf(buf, n, "other(%#llx)", (unsigned long long)item->key);
}

void log_call(const char *what, uint64_t key, const radix_tree_it *it, int r)
{
	if (!g().log)
		return;
	char d[64];
	describe(d, sizeof(d), it->item);
	std::fprintf(stderr, "keychurn-double: %s %#llx -> %d %s\n", what, (unsigned long long)key, r, d);
}

// The stored slot of the item an iterator holds, or end.
ordered_tree::pos slot_of(const radix_tree_it *it)
{
	ordered_tree &t = tree_of(it->tree);
	return it->item == nullptr ? t.end() : t.find(it->item->key);
}

}  // namespace

extern "C" {

// keychurn's trace sites print the key of their operation first.
DOUBLE_EXPORT void kvo_trace(int level, kvo_location *loc, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string_view func(loc->func);
	if (func == "del_random" || func == "add_item" || func == "replace_item" || func == "lookup_item") {
		va_list key_ap;
		va_copy(key_ap, ap);
		g().where.on_trace(func, va_arg(key_ap, unsigned long long));
		va_end(key_ap);
	}
	kvo::trace_vprint(level, loc, fmt, ap);
	va_end(ap);
}

DOUBLE_EXPORT int radix_tree_init(radix_tree *tree)
{
	std::memset(tree, 0, sizeof(*tree));
	tree->priv[0] = new ordered_tree(tree);
	bool traced = trace_list != nullptr || __kvo_log_level >= KVO_LOG_TRACE;
	if (g().faults.active() != fault::none && !traced) {
		std::fprintf(stderr, "keychurn-double: KEYCHURN_FAULT needs keychurn's traces: set KVO_TRACE_LIST\n");
		std::_Exit(2);
	}
	g().where.follow_operations(traced);
	return 0;
}

DOUBLE_EXPORT void radix_tree_finit(radix_tree *tree)
{
	ordered_tree *t = &tree_of(tree);
	const uint64_t *tags = g().tags_at_passes;
	std::fprintf(stderr,
		     "keychurn-double: finit: %zu items left; filtered removal removed %llu, full removal removed "
		     "%llu; tags at the passes 0:%llu 1:%llu 2:%llu 3:%llu\n",
		     t->size(), (unsigned long long)g().removed_by_filtered, (unsigned long long)g().removed_by_full,
		     (unsigned long long)tags[0], (unsigned long long)tags[1], (unsigned long long)tags[2],
		     (unsigned long long)tags[3]);
	delete t;
	std::memset(tree, 0, sizeof(*tree));
}

DOUBLE_EXPORT int radix_tree_lookup(radix_tree *tree, radix_tree_item *key_item, int create, radix_tree_it *it)
{
	ordered_tree &t = tree_of(tree);
	uint64_t key = key_item->key;
	const position &at = g().where.on_lookup(key, create != 0);
	auto s = t.find(key);
	bool inserted = create && s == t.end();
	if (create)
		g().shadow.learn_key_base(key_item);
	if (inserted)
		s = t.insert(key_item, 0);
	lookup_answer a = {s == t.end() ? nullptr : s->second.item, 0};
	g().faults.lookup(at, tree, g().shadow, key, inserted, a);
	point_it(tree, it, a.item);
	log_call(create ? "lookup create" : "lookup", key, it, a.result);
	return a.result;
}

DOUBLE_EXPORT int radix_tree_rm(radix_tree_it *it)
{
	const position &at = g().where.now();
	int r = -ENOENT;
	auto s = slot_of(it);
	if (g().faults.is_phantom(it->item)) {
		r = 0;
	} else if (s != tree_of(it->tree).end() && s->second.item == it->item) {
		r = 0;
		removal how = g().faults.remove(at);
		if (how != removal::ignored) {
			uint8_t tag = s->second.tag;
			tree_of(it->tree).erase(s);
			if (how == removal::leaves_tag_count)
				it->tree->tag_count[tag]++;
			if (at.pass == pass::filtered_removal)
				g().removed_by_filtered++;
			else if (at.pass == pass::full_removal)
				g().removed_by_full++;
		}
	}
	log_call("rm", it->item ? it->item->key : 0, it, r);
	return r;
}

DOUBLE_EXPORT int radix_tree_replace(radix_tree_it *it, radix_tree_item *new_item)
{
	int r = -ENOENT;
	auto s = slot_of(it);
	if (s == tree_of(it->tree).end()) {
		r = -ENOENT;
	} else if (new_item->key != s->first) {
		r = -EINVAL;
	} else {
		r = 0;
		if (!g().faults.replace_ignored(g().where.now())) {
			s->second.item = new_item;
			it->item = new_item;
		}
	}
	log_call("replace", new_item->key, it, r);
	return r;
}

DOUBLE_EXPORT int radix_tree_set_tags(radix_tree_it *it, uint8_t tag)
{
	int r = -ENOENT;
	auto s = slot_of(it);
	if (s != tree_of(it->tree).end()) {
		tree_of(it->tree).retag(s, tag);
		r = 0;
	}
	log_call("set_tags", tag, it, r);
	return r;
}

DOUBLE_EXPORT uint8_t radix_tree_get_tags(radix_tree_it *it)
{
	auto s = slot_of(it);
	uint8_t tag = s == tree_of(it->tree).end() ? 0 : s->second.tag;
	tag = g().faults.get_tags(g().where.now(), it->tree, tag);
	log_call("get_tags", tag, it, 0);
	return tag;
}

DOUBLE_EXPORT int radix_tree_next_tags(uint64_t key, radix_tree_it *it, const radix_tree_tags *filter)
{
	radix_tree *tree = it->tree;
	ordered_tree &t = tree_of(tree);
	bool from_item = it->item != nullptr;
	const position &at = g().where.on_step(key, !from_item, filter);
	step_answer a = g().faults.step(at, t, key, from_item, filter);
	if (a.stay) {
		log_call("next (stuck)", key, it, 0);
		return 0;
	}
	point_it(tree, it, a.to == t.end() ? nullptr : a.to->second.item);
	int r = a.to == t.end() ? -ENOENT : 0;
	log_call(filter ? "next_tags" : "next", key, it, r);
	return r;
}

DOUBLE_EXPORT void radix_tree_iterate(radix_tree *tree, radix_tree_iterate_cb cb, void *arg)
{
	ordered_tree &t = tree_of(tree);
	g().where.on_iterate();
	for (const auto &kv : t.items())
		if (kv.second.tag < 4)
			g().tags_at_passes[kv.second.tag]++;
	g().faults.passes_begin(tree, t);
	std::vector<radix_tree_item *> order;
	for (const auto &kv : t.items())
		order.push_back(kv.second.item);
	g().faults.callback_order(order);
	for (radix_tree_item *item : order)
		cb(tree, item, arg);
}

DOUBLE_EXPORT uint64_t radix_tree_memory(const radix_tree *tree)
{
	return tree_of(tree).size() * (sizeof(ordered_tree::slot) + sizeof(uint64_t));
}

}  // extern "C"
