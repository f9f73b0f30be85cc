// Differential harness: drives a radix tree and a std::map model with the same
// operations and reports the first disagreement as text. Shared by the
// randomized unit test and the fuzz target.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "radix_tree.h"
#include "node_alloc_hooks.h"
#include "tree_inspect.h"

namespace tree_model {

// The inline iterator helpers as the stress program defines them.
inline void init_empty_it(radix_tree *tree, radix_tree_it *it)
{
	it->item = nullptr;
	it->tree = tree;
	it->node = tree;
	it->stamp = tree->stamp;
}

inline void next_it_tags(radix_tree_it *it, const radix_tree_tags *filter)
{
	if (it->item)
		radix_tree_next_tags(it->item->key, it, filter);
}

// A filter as the harness describes it: absent (matches all) or nr + values.
struct filter_spec {
	bool present = false;
	radix_tree_tags tags{};

	const radix_tree_tags *get() const { return present ? &tags : nullptr; }

	bool matches(uint8_t tag) const
	{
		if (!present)
			return true;
		for (uint32_t i = 0; i < tags.nr && i < RADIX_TREE_FILTER_MAX; i++)
			if (tags.vals[i] == tag)
				return true;
		return false;
	}
};

class harness {
public:
	static constexpr unsigned kSaved = 4;

	harness() : live_at_start_(live_nodes())
	{
		init_result_ = radix_tree_init(&tree_);
		for (auto &s : saved_)
			init_empty_it(&tree_, &s);
	}
	~harness() { radix_tree_finit(&tree_); }

	// Nodes the test allocator has handed out and not had back, process-wide.
	static uint64_t live_nodes() { return kvo::radix_alloc::granted() - kvo::radix_alloc::released(); }

	// Nodes alive now that this harness's tree allocated.
	uint64_t live() const { return live_nodes() - live_at_start_; }

	// Frees the tree and says what is wrong if any node outlives it.
	std::string finish()
	{
		radix_tree_finit(&tree_);
		model_.clear();
		if (live() != 0)
			return std::to_string(live()) + " blocks alive after finit";
		if (tree_.dir_nodes != 0 || radix_tree_memory(&tree_) != 0)
			return "counters not zero after finit";
		return {};
	}
	harness(const harness &) = delete;
	harness &operator=(const harness &) = delete;

	radix_tree &tree() { return tree_; }

	// Nodes of each form that the checks so far found, summed over checks:
	// a run that never saw one form did not test it.
	uint64_t list_seen() const { return list_seen_; }
	uint64_t bitmap_seen() const { return bitmap_seen_; }
	uint64_t direct_seen() const { return direct_seen_; }
	uint64_t leaves_seen() const { return leaves_seen_; }
	size_t size() const { return model_.size(); }

	// Inserting lookup; with fail_nth non-zero that allocation is refused, and
	// the tree must then be exactly as before. A tag of 0 or more is set at
	// once through the same iterator, as callers tag what they insert.
	std::string insert(uint64_t key, uint64_t fail_nth = 0, int tag = -1)
	{
		radix_tree_item *x = fresh(key);
		radix_tree_it it;
		kvo::radix_alloc::fail_nth(fail_nth);
		int r = radix_tree_lookup(&tree_, x, 1, &it);
		kvo::radix_alloc::fail_nth(0);
		auto found = model_.find(key);
		if (r == -ENOMEM) {
			if (found != model_.end())
				return fault("insert", key, "-ENOMEM for a key already present");
			if (it.item)
				return fault("insert", key, "-ENOMEM left it.item set");
			if (radix_tree_set_tags(&it, 3) != -ENOENT)
				return fault("insert", key, "set_tags on a failed insert did not say -ENOENT");
			return {};
		}
		if (r != 0)
			return fault("insert", key, "unexpected result " + std::to_string(r));
		if (found != model_.end()) {
			if (it.item != found->second.item)
				return fault("insert", key, "existing item not returned");
			return {};
		}
		if (it.item != x)
			return fault("insert", key, "new item not returned");
		if (radix_tree_get_tags(&it) != 0)
			return fault("insert", key, "new item's tag is not 0");
		model_[key] = {x, 0};
		if (tag >= 0) {
			if (radix_tree_set_tags(&it, uint8_t(tag)) != 0)
				return fault("insert", key, "tagging the new item failed");
			model_[key].tag = uint8_t(tag);
		}
		return {};
	}

	std::string lookup(uint64_t key, unsigned save_to)
	{
		radix_tree_item probe{key};
		radix_tree_it it;
		if (radix_tree_lookup(&tree_, &probe, 0, &it) != 0)
			return fault("lookup", key, "failed");
		auto found = model_.find(key);
		radix_tree_item *want = found == model_.end() ? nullptr : found->second.item;
		if (it.item != want)
			return fault("lookup", key, "wrong item");
		if (want && radix_tree_get_tags(&it) != found->second.tag)
			return fault("lookup", key, "wrong tag");
		saved_[save_to % kSaved] = it;
		return {};
	}

	std::string remove(uint64_t key)
	{
		radix_tree_item probe{key};
		radix_tree_it it;
		radix_tree_lookup(&tree_, &probe, 0, &it);
		int r = radix_tree_rm(&it);
		auto found = model_.find(key);
		if (found == model_.end())
			return r == -ENOENT ? std::string() : fault("remove", key, "absent key removed");
		if (r != 0)
			return fault("remove", key, "present key not removed");
		if (it.item != found->second.item)
			return fault("remove", key, "iterator lost its item");
		model_.erase(found);
		return {};
	}

	std::string set_tag(uint64_t key, uint8_t tag)
	{
		radix_tree_item probe{key};
		radix_tree_it it;
		radix_tree_lookup(&tree_, &probe, 0, &it);
		int r = radix_tree_set_tags(&it, tag);
		auto found = model_.find(key);
		if (found == model_.end())
			return r == -ENOENT ? std::string() : fault("set_tag", key, "absent key tagged");
		if (r != 0)
			return fault("set_tag", key, "failed");
		found->second.tag = tag;
		return {};
	}

	// Replaces the stored item by a fresh one with the same key.
	std::string replace(uint64_t key)
	{
		radix_tree_item probe{key};
		radix_tree_it it;
		radix_tree_lookup(&tree_, &probe, 0, &it);
		radix_tree_item *x = fresh(key);
		int r = radix_tree_replace(&it, x);
		auto found = model_.find(key);
		if (found == model_.end())
			return r == -ENOENT ? std::string() : fault("replace", key, "absent key replaced");
		if (r != 0 || it.item != x)
			return fault("replace", key, "failed");
		if (radix_tree_get_tags(&it) != found->second.tag)
			return fault("replace", key, "tag not kept");
		found->second.item = x;
		return {};
	}

	// next_tags from key through saved iterator s, which may be stale: held
	// (strict) when it holds an item, else from key inclusive.
	std::string next_saved(unsigned s, uint64_t key, const filter_spec &f, bool use_held_key)
	{
		radix_tree_it &it = saved_[s % kSaved];
		bool strict = it.item != nullptr;
		if (use_held_key && strict)
			key = it.item->key;
		int r = radix_tree_next_tags(key, &it, f.get());
		const entry *want = successor(key, strict, f);
		if (!want) {
			if (r != -ENOENT || it.item)
				return fault("next", key, "found an item where none matches");
			return {};
		}
		if (r != 0 || it.item != want->item)
			return fault("next", key, std::string("wrong successor") + (strict ? " (strict)" : ""));
		return {};
	}

	// Operations through a saved iterator, whose item may have gone, or a
	// copy of it into another slot: two iterators on one item, one of which
	// may outlive it.
	std::string saved_ops(unsigned s, unsigned what, uint8_t tag)
	{
		if (what % 4 == 3) {
			saved_[(s + 1 + (what >> 2)) % kSaved] = saved_[s % kSaved];
			return {};
		}
		radix_tree_it &it = saved_[s % kSaved];
		const entry *held = nullptr;
		if (it.item) {
			auto found = model_.find(it.item->key);
			if (found != model_.end() && found->second.item == it.item)
				held = &found->second;
		}
		uint64_t key = it.item ? it.item->key : 0;
		switch (what % 3) {
		case 0: {
			uint8_t got = radix_tree_get_tags(&it);
			if (got != (held ? held->tag : 0))
				return fault("saved get_tags", key, "wrong tag");
			return {};
		}
		case 1: {
			int r = radix_tree_set_tags(&it, tag);
			if (r != (held ? 0 : -ENOENT))
				return fault("saved set_tags", key, "wrong result");
			if (held)
				model_[key].tag = tag;
			return {};
		}
		default: {
			int r = radix_tree_rm(&it);
			if (r != (held ? 0 : -ENOENT))
				return fault("saved rm", key, "wrong result");
			if (held)
				model_.erase(key);
			return {};
		}
		}
	}

	// Inserts count keys from key on, stride apart: one step that can take a
	// node through its bigger forms, which single random inserts rarely reach.
	// Not past kFillUpTo items, so the full recount after every step stays
	// cheap over a long run.
	static constexpr size_t kFillUpTo = 2048;

	std::string fill(uint64_t key, unsigned count, unsigned stride)
	{
		for (unsigned i = 0; i < count && model_.size() < kFillUpTo; i++) {
			std::string f = insert(key + uint64_t(i) * stride);
			if (!f.empty())
				return f;
		}
		return {};
	}

	// The look-ahead removal pattern: removes up to n matching items from
	// key upwards, moving the look-ahead copy past each before removing it.
	std::string sweep(uint64_t key, const filter_spec &f, unsigned n)
	{
		radix_tree_it it, nxt;
		init_empty_it(&tree_, &it);
		radix_tree_next_tags(key, &it, f.get());
		nxt = it;
		next_it_tags(&nxt, f.get());
		for (unsigned i = 0; i < n && it.item; i++) {
			const entry *want = successor(key, i > 0, f);
			if (!want || want->item != it.item)
				return fault("sweep", key, "walk left the expected order");
			key = it.item->key;
			if (radix_tree_rm(&it) != 0)
				return fault("sweep", key, "rm failed");
			model_.erase(key);
			it = nxt;
			next_it_tags(&nxt, f.get());
		}
		return {};
	}

	// Everything the tree claims, recounted from its nodes and the model.
	std::string check()
	{
		if (init_result_ != 0)
			return "radix_tree_init returned " + std::to_string(init_result_);
		kvo::radix::shape_report rep = kvo::radix::inspect(&tree_);
		if (!rep.fault.empty())
			return "shape: " + rep.fault;
		list_seen_ += rep.list_nodes;
		bitmap_seen_ += rep.bitmap_nodes;
		direct_seen_ += rep.direct_nodes;
		leaves_seen_ += rep.leaves;
		if (rep.nodes != tree_.dir_nodes)
			return "dir_nodes " + std::to_string(tree_.dir_nodes) + " but " + std::to_string(rep.nodes) +
			       " nodes";
		if (rep.blocks() != live())
			return std::to_string(live()) + " blocks alive but " + std::to_string(rep.blocks()) + " reachable";
		if (rep.bytes != radix_tree_memory(&tree_))
			return "radix_tree_memory disagrees with the nodes";
		if (rep.items != model_.size())
			return "tree holds " + std::to_string(rep.items) + " items, model " +
			       std::to_string(model_.size());
		uint64_t counts[RADIX_TREE_TAG_VALUES] = {};
		for (auto &[k, e] : model_)
			counts[e.tag]++;
		for (unsigned v = 0; v < RADIX_TREE_TAG_VALUES; v++)
			if (counts[v] != tree_.tag_count[v] || counts[v] != rep.tag_count[v])
				return "tag_count[" + std::to_string(v) + "] wrong";
		std::vector<radix_tree_item *> seen;
		radix_tree_iterate(
			&tree_, [](radix_tree *, radix_tree_item *item, void *arg) {
				static_cast<std::vector<radix_tree_item *> *>(arg)->push_back(item);
			},
			&seen);
		if (seen.size() != model_.size())
			return "iterate count wrong";
		size_t i = 0;
		for (auto &[k, e] : model_)
			if (seen[i++] != e.item)
				return "iterate order or item wrong at key " + std::to_string(k);
		return {};
	}

	// Filtered walk from 0 over the whole tree against the model.
	std::string walk(const filter_spec &f)
	{
		radix_tree_it it;
		init_empty_it(&tree_, &it);
		radix_tree_next_tags(0, &it, f.get());
		for (auto &[k, e] : model_) {
			if (!f.matches(e.tag))
				continue;
			if (it.item != e.item)
				return fault("walk", k, "missed or wrong item");
			next_it_tags(&it, f.get());
		}
		if (it.item)
			return fault("walk", it.item->key, "item beyond the model's last match");
		return {};
	}

private:
	struct entry {
		radix_tree_item *item;
		uint8_t tag;
	};

	radix_tree_item *fresh(uint64_t key)
	{
		pool_.push_back(radix_tree_item{key});
		return &pool_.back();
	}

	const entry *successor(uint64_t key, bool strict, const filter_spec &f) const
	{
		if (strict && key == UINT64_MAX)
			return nullptr;
		for (auto i = model_.lower_bound(strict ? key + 1 : key); i != model_.end(); ++i)
			if (f.matches(i->second.tag))
				return &i->second;
		return nullptr;
	}

	static std::string fault(const char *op, uint64_t key, const std::string &what)
	{
		char buf[64];
		std::snprintf(buf, sizeof(buf), "%s %#llx: ", op, static_cast<unsigned long long>(key));
		return buf + what;
	}

	uint64_t live_at_start_;
	int init_result_ = 0;
	uint64_t list_seen_ = 0;
	uint64_t bitmap_seen_ = 0;
	uint64_t direct_seen_ = 0;
	uint64_t leaves_seen_ = 0;
	radix_tree tree_;
	std::map<uint64_t, entry> model_;
	std::deque<radix_tree_item> pool_;
	radix_tree_it saved_[kSaved];
};

inline uint8_t pick_tag(uint64_t bits)
{
	return bits & 0x30 ? uint8_t(bits & 3) : uint8_t(bits >> 6);
}

// Filters of every kind: absent, empty, tag values 0 to 3 and others.
inline filter_spec pick_filter(uint64_t bits)
{
	filter_spec f;
	if ((bits & 3) == 0)
		return f;
	f.present = true;
	f.tags.nr = uint32_t(bits >> 2 & 3);
	for (uint32_t i = 0; i < f.tags.nr; i++) {
		uint64_t v = bits >> (4 + 8 * i);
		f.tags.vals[i] = v & 0x80 ? uint8_t(v & 0x7f) : uint8_t(v & 3);
	}
	return f;
}

// Keys from a few populations: a dense run, a sparse 2^24 window as the
// stress program uses, any width up to 64 bits, the edges of levels, and a
// run of 256 keys that can fill a node completely.
inline uint64_t pick_key(unsigned population, uint64_t bits, uint64_t base)
{
	static const uint64_t edges[] = {0, 1, 255, 256, 65535, 65536, 0xffffffffull, 0x100000000ull,
					 0x00ffffffffffffffull, 0x0100000000000000ull, 0x8000000000000000ull,
					 UINT64_MAX - 1, UINT64_MAX};
	switch (population % 5) {
	case 0:
		return base + (bits & 0xfff);
	case 1:
		return base + (bits & 0xffffff);
	case 2: {
		unsigned width = unsigned(bits % 65);
		uint64_t v = bits >> 7 | bits << 57;
		return width == 64 ? v : v & ((uint64_t(1) << width) - 1);
	}
	case 3:
		return edges[bits % (sizeof(edges) / sizeof(edges[0]))];
	default:
		return (base & ~uint64_t(0xff)) + (bits & 0xff);
	}
}

// One operation picked by code (any value) on key, with aux as further choices.
inline std::string apply(harness &h, unsigned code, uint64_t key, uint64_t aux)
{
	switch (code % 14) {
	case 0:
	case 1:
		return h.insert(key);
	case 2:
		return h.insert(key, 0, pick_tag(aux));
	case 3:
		return h.insert(key, 1 + aux % 4);
	case 4:
	case 5:
		return h.remove(key);
	case 6:
		return h.set_tag(key, pick_tag(aux));
	case 7:
		return h.replace(key);
	case 8:
		return h.lookup(key, unsigned(aux));
	case 9:
		return h.next_saved(unsigned(aux), key, pick_filter(aux >> 8), aux >> 40 & 1);
	case 10:
		return h.saved_ops(unsigned(aux), unsigned(aux >> 4), pick_tag(aux >> 8));
	case 11:
		// Now and then long enough to shrink a full node back down.
		return h.sweep(key, pick_filter(aux >> 8), unsigned(aux >> 20 & 1 ? aux % 256 : aux % 8));
	case 12:
		return h.walk(pick_filter(aux >> 8));
	default:
		return h.fill(key, unsigned(aux % 256) + 1, unsigned(aux >> 8) % 3 + 1);
	}
}

}  // namespace tree_model
