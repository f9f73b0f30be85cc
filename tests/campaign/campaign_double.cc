// A stand-in libkvo_io.so.1 for the campaign's tests, independent of the
// library's sources: its own diagnostics and the tests' ordered-map tree
// behind the radix_tree.h interface (all keychurn needs).
//
// Unlike the real library, its kvo_bug_at prints a format of its own and
// never changes the exit status, so only the campaign's recorder can tell a
// failed run. It fails for some seeds only: when keychurn's key base (the
// first key of its shadow table) is a multiple of 4, the K-th inserting
// lookup, K = 20 + (key_base / 4) % 200, answers -ENOMEM without storing
// anything; add_item's check of the result is then the first to fail, at the
// iteration of that insertion, and a run stopped one iteration earlier
// passes. CAMPAIGN_DOUBLE_HANG=S makes radix_tree_init sleep S seconds.
//
// KVO_DOUBLE_WRONG_TAG_AT=N plants one wrong answer for a comparison to find:
// the first radix_tree_get_tags that is call N or later answers the next tag
// value instead, and says on stderr which call that was. Calls are numbered
// from 0 as a comparison's call record numbers them: each call into the tree
// in order, a walk as its call, one per item it hands out, and its return.
#include <dlfcn.h>
#include <errno.h>
#include <kvo_diag.h>
#include <radix_tree.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "ordered_tree.h"

#define DOUBLE_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
__attribute__((visibility("default"))) int __kvo_log_level;
__attribute__((visibility("default"))) const char *trace_list;
__attribute__((visibility("default"))) int __kvo_profiler_enabled;
}

namespace {

using kvo_test::ordered_tree;
using kvo_test::point_it;
using kvo_test::tree_of;

constexpr uint64_t kEntryBytes = 16;  // keychurn's shadow entry: key, then tag
constexpr uint64_t kNrItems = uint64_t(1) << 24;

uint64_t g_bugs;
uint64_t g_creates;
uint64_t g_calls;  // calls so far, numbered as a comparison's call record numbers them
uint64_t g_wrong_tag_at = UINT64_MAX;
int g_fault = -1;  // -1 not decided yet, 0 never, 1 armed
uint64_t g_fault_at;

__attribute__((constructor)) void read_settings()
{
	if (const char *v = std::getenv("KVO_LOG_LEVEL"))
		__kvo_log_level = std::atoi(v);
	if (const char *v = std::getenv("KVO_DOUBLE_WRONG_TAG_AT"))
		g_wrong_tag_at = std::strtoull(v, nullptr, 10);
}

// Decides the fault from the first key keychurn inserts, knowing its index.
void decide_fault(const radix_tree_item *key_item)
{
	if (g_fault >= 0)
		return;
	auto *items = static_cast<unsigned char *>(dlsym(RTLD_DEFAULT, "g_items"));
	auto p = reinterpret_cast<uintptr_t>(key_item), b = reinterpret_cast<uintptr_t>(items);
	if (items == nullptr || p < b || p - b >= kNrItems * kEntryBytes)
		return;
	uint64_t key_base = key_item->key - (p - b) / kEntryBytes;
	g_fault = key_base % 4 == 0;
	g_fault_at = 20 + (key_base / 4) % 200;
}

}  // namespace

DOUBLE_EXPORT void kvo_bug_at(kvo_location *loc)
{
	g_bugs++;
	std::fprintf(stderr, "campaign-double: CHECK FAILED in %s (%s, line %d)\n", loc->func, loc->file, loc->line);
}

DOUBLE_EXPORT void kvo_trace(int level, kvo_location *loc, const char *fmt, ...)
{
	if (__kvo_log_level < level)
		return;
	std::va_list ap;
	va_start(ap, fmt);
	std::fprintf(stderr, "campaign-double trace %s: ", loc->func);
	std::vfprintf(stderr, fmt, ap);
	std::fputc('\n', stderr);
	va_end(ap);
}

DOUBLE_EXPORT uint64_t kvo_bug_count(void)
{
	return g_bugs;
}

DOUBLE_EXPORT int radix_tree_init(radix_tree *t)
{
	g_calls++;
	if (t == nullptr)
		return -EINVAL;
	if (const char *v = std::getenv("CAMPAIGN_DOUBLE_HANG"))
		sleep(static_cast<unsigned>(std::atoi(v)));
	*t = radix_tree{};
	t->priv[0] = new ordered_tree(t);
	return 0;
}

DOUBLE_EXPORT void radix_tree_finit(radix_tree *t)
{
	g_calls++;
	delete &tree_of(t);
	*t = radix_tree{};
}

DOUBLE_EXPORT int radix_tree_lookup(radix_tree *t, radix_tree_item *key_item, int create, radix_tree_it *it)
{
	g_calls++;
	ordered_tree &m = tree_of(t);
	auto s = m.find(key_item->key);
	if (s != m.end()) {
		point_it(t, it, s->second.item);
		return 0;
	}
	if (!create) {
		point_it(t, it, nullptr);
		return 0;
	}
	decide_fault(key_item);
	if (g_fault == 1 && ++g_creates == g_fault_at) {
		point_it(t, it, nullptr);
		return -ENOMEM;
	}
	m.insert(key_item, 0);
	point_it(t, it, key_item);
	return 0;
}

DOUBLE_EXPORT int radix_tree_rm(radix_tree_it *it)
{
	g_calls++;
	if (it->item == nullptr)
		return -ENOENT;
	ordered_tree &m = tree_of(it->tree);
	auto s = m.find(it->item->key);
	if (s == m.end() || s->second.item != it->item)
		return -ENOENT;
	m.erase(s);
	it->tree->stamp++;
	return 0;
}

DOUBLE_EXPORT int radix_tree_replace(radix_tree_it *it, radix_tree_item *new_item)
{
	g_calls++;
	if (it->item == nullptr)
		return -ENOENT;
	if (new_item->key != it->item->key)
		return -EINVAL;
	ordered_tree &m = tree_of(it->tree);
	auto s = m.find(it->item->key);
	if (s == m.end())
		return -ENOENT;
	s->second.item = new_item;
	it->item = new_item;
	return 0;
}

DOUBLE_EXPORT int radix_tree_set_tags(radix_tree_it *it, uint8_t tag)
{
	g_calls++;
	if (it->item == nullptr)
		return -ENOENT;
	ordered_tree &m = tree_of(it->tree);
	auto s = m.find(it->item->key);
	if (s == m.end())
		return -ENOENT;
	m.retag(s, tag);
	return 0;
}

DOUBLE_EXPORT uint8_t radix_tree_get_tags(radix_tree_it *it)
{
	uint64_t call = g_calls++;
	if (it->item == nullptr)
		return 0;
	ordered_tree &m = tree_of(it->tree);
	auto s = m.find(it->item->key);
	uint8_t tag = s == m.end() ? 0 : s->second.tag;
	if (call >= g_wrong_tag_at) {
		g_wrong_tag_at = UINT64_MAX;
		std::fprintf(stderr, "campaign-double: wrong tag planted at call %llu\n", static_cast<unsigned long long>(call));
		return static_cast<uint8_t>((tag + 1) & 3);
	}
	return tag;
}

DOUBLE_EXPORT int radix_tree_next_tags(uint64_t key, radix_tree_it *it, const radix_tree_tags *filter)
{
	g_calls++;
	radix_tree *t = it->tree;
	ordered_tree &m = tree_of(t);
	auto s = m.step(key, it->item != nullptr, filter);
	point_it(t, it, s == m.end() ? nullptr : s->second.item);
	return s == m.end() ? -ENOENT : 0;
}

DOUBLE_EXPORT void radix_tree_iterate(radix_tree *t, radix_tree_iterate_cb cb, void *arg)
{
	g_calls++;
	for (const auto &kv : tree_of(t).items()) {
		g_calls++;
		cb(t, kv.second.item, arg);
	}
	g_calls++;
}

DOUBLE_EXPORT uint64_t radix_tree_memory(const radix_tree *t)
{
	return tree_of(t).size() * 64;
}
