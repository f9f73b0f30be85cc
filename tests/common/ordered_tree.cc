/*
 * Keeps one map of all items and one index per tag, whose entries are iterators into that map, and
 * mirrors the counts into the public tree. Insert, erase and retag update the index and the
 * counts, then call changed, which invalidates every stored hint. Lookups and steps leave a hint
 * at the item they found, so a walk that passes back the last key can skip the descent.
 */
#include "ordered_tree.h"

#include <iterator>

namespace kvo_test {

namespace {

// The real tree's interior nodes hold 16 slots; the count only has to move
// with the number of items.
constexpr size_t kItemsPerDirNode = 16;

}  // namespace

void ordered_tree::changed()
{
	// Hints carry the generation they were made in, so one holding an erased iterator never
	// matches again.
	gen_++;
	// Integer division: 15 items give 0, 35 give 2.
	pub_->dir_nodes = m_.size() / kItemsPerDirNode;
}

ordered_tree::pos ordered_tree::find(uint64_t key)
{
	if (hint_.gen == gen_ && hint_.key == key)
		return hint_.at;
	if (m_.empty() || key < m_.begin()->first)
		return m_.end();
	pos p = m_.find(key);
	if (p != m_.end())
		hint_ = {gen_, key, p};
	return p;
}

ordered_tree::pos ordered_tree::insert(radix_tree_item *item, uint8_t tag)
{
	pos p = m_.emplace(item->key, slot{item, tag}).first;
	by_tag_[tag][item->key] = p;
	pub_->tag_count[tag]++;
	changed();
	return p;
}

void ordered_tree::erase(pos p)
{
	// The index and count go first, since p is invalid once m_.erase has run.
	by_tag_[p->second.tag].erase(p->first);
	pub_->tag_count[p->second.tag]--;
	m_.erase(p);
	changed();
}

void ordered_tree::retag(pos p, uint8_t tag)
{
	by_tag_[p->second.tag].erase(p->first);
	pub_->tag_count[p->second.tag]--;
	p->second.tag = tag;
	by_tag_[tag][p->first] = p;
	pub_->tag_count[tag]++;
	changed();
}

template <typename Map>
typename Map::iterator ordered_tree::bound(Map &m, hint<Map> &h, uint64_t key, bool above)
{
	typename Map::iterator r;
	if (m.empty() || key < m.begin()->first)
		r = m.begin();  // common: a walk restarting at key 0 needs no descent
	else if (above && h.gen == gen_ && h.key == key)
		r = std::next(h.at);
	else
		r = above ? m.upper_bound(key) : m.lower_bound(key);
	if (r != m.end())
		h = {gen_, r->first, r};
	return r;
}

ordered_tree::pos ordered_tree::step(uint64_t key, bool above, const radix_tree_tags *filter)
{
	if (filter == nullptr)
		return bound(m_, hint_, key, above);
	pos best = m_.end();
	for (uint32_t n = 0; n < filter->nr && n < RADIX_TREE_FILTER_MAX; n++) {
		uint8_t v = filter->vals[n];
		auto b = bound(by_tag_[v], tag_hints_[v], key, above);
		// The smallest key over the named tags wins: above 5, with tag 0 next at 9 and tag 1 at 7,
		// the result is 7.
		if (b != by_tag_[v].end() && (best == m_.end() || b->first < best->first))
			best = b->second;
	}
	if (best != m_.end())
		hint_ = {gen_, best->first, best};
	return best;
}

ordered_tree::pos ordered_tree::first_with_tag(uint8_t v)
{
	return by_tag_[v].empty() ? m_.end() : by_tag_[v].begin()->second;
}

ordered_tree::pos ordered_tree::nth(size_t n)
{
	return m_.size() > n ? std::next(m_.begin(), static_cast<long>(n)) : m_.end();
}

}  // namespace kvo_test
