/*
 * Turns correct answers of the tree into wrong ones, in the one way the active fault asks for. The
 * hooks take the call's position and the honest answer or the tree itself, and change something
 * just where the active fault's own case matches. They share fired_: once() lets a fault act a
 * single time, lasting() lets it go on acting, and both print the injected line at the first act.
 * Since once() spends the only shot, it stands last in each condition, after all that must hold
 * for the change to show.
 */
#include "fault_layer.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <utility>

namespace keychurn_double {

namespace {

constexpr uint8_t kTagAbove3 = 200;
constexpr uint64_t kHighKey = 0xfffffffffffffff0ull;

// Stand-ins the faults hand out, each a lone object so that a read past one
// is caught by the address sanitizer. Only the phantom is never stored.
radix_tree_item g_phantom;
// These two do get stored, and the tree keeps bare pointers to them, so they need static storage.
radix_tree_item g_foreign;
radix_tree_item g_uncounted;

// Whether a stuck or skip fault's walk is the one being stepped.
bool in_aimed_walk(fault f, const position &at)
{
	switch (f) {
	case fault::tag_walk_stuck:
		return at.in_tag_walk(0);
	case fault::tag_walk_skip:
		return at.in_tag_walk(1);
	case fault::filtered_removal_stuck:
	case fault::filtered_removal_skip:
		return at.pass == pass::filtered_removal;
	case fault::full_removal_stuck:
	case fault::full_removal_skip:
		return at.pass == pass::full_removal;
	default:
		return false;
	}
}

}  // namespace

fault fault_layer::from_environment()
{
	const char *v = std::getenv("KEYCHURN_FAULT");
	if (v == nullptr)
		return fault::none;
	// The index found is the enum value, because names and enumerators expand from the same list
	// in the same order.
	for (size_t n = 0; n < std::size(kFaultNames); n++)
		if (kFaultNames[n] == v)
			return static_cast<fault>(n);
	std::fprintf(stderr, "keychurn-double: unknown KEYCHURN_FAULT=\"%s\"\n", v);
	std::_Exit(2);
}

bool fault_layer::once()
{
	if (fired_)
		return false;
	lasting();
	return true;
}

// Safe to call at every act of a fault: after the first it prints nothing.
void fault_layer::lasting()
{
	if (fired_)
		return;
	fired_ = true;
	std::string_view name = fault_name(active_);
	std::fprintf(stderr, "keychurn-double: injected %.*s\n", static_cast<int>(name.size()), name.data());
}

// The key is set to the one asked for, so the answer is wrong by address and not by key. There is
// one phantom object, so a second call rekeys the first.
radix_tree_item *fault_layer::phantom(uint64_t key)
{
	g_phantom.key = key;
	return &g_phantom;
}

bool fault_layer::is_phantom(const radix_tree_item *item) const
{
	return item == &g_phantom;
}

void fault_layer::lookup(const position &at, radix_tree *tree, shadow_table &shadow, uint64_t key, bool inserted,
			 lookup_answer &a)
{
	// Only add_item inserts, and always a shadow entry or its probe.
	bool new_entry = inserted && shadow.index_of(a.item) >= 0;
	bool own_lookup = at.in_loop(op::lookup) && at.lookup_no == 1;
	bool del_lookup = at.in_loop(op::del);
	switch (active_) {
	case fault::add_result_error:
		// The insert has already happened, so the caller sees a failure while the entry is in the
		// tree.
		if (new_entry && once())
			a.result = -ENOMEM;
		break;
	case fault::add_wrong_item:
		if (new_entry && once())
			a.item = phantom(key);
		break;
	case fault::replace_lookup1_error:
	case fault::replace_lookup3_error:
		if (at.in_loop(op::replace) && at.lookup_no == (active_ == fault::replace_lookup1_error ? 1 : 3) &&
		    once())
			a.result = -EIO;
		break;
	case fault::lookup_error:
		if (own_lookup && once())
			a.result = -EIO;
		break;
	case fault::lookup_phantom:
		if (own_lookup && a.item == nullptr && once())
			a.item = phantom(key);
		break;
	case fault::lookup_wrong_item:
		if (own_lookup && a.item != nullptr && once())
			a.item = phantom(key);
		break;
	case fault::del_misses_present:
		if (del_lookup && a.item != nullptr && once())
			a.item = nullptr;
		break;
	case fault::del_phantom:
	case fault::del_phantom_uncounted:
		// Whether keychurn counts an item of the absent entry's (stale) tag
		// decides which of its tag checks the phantom removal trips.
		if (del_lookup && a.item == nullptr) {
			// For example, an absent entry with stale tag 2 while tag_count[2] is 5 is counted, so
			// del_phantom fires and del_phantom_uncounted waits. A key without a shadow index is
			// taken as tag 0, and tags from 4 up are uncounted without reading the array.
			int64_t index = shadow.index_of_key(key);
			uint64_t tag = index >= 0 ? shadow.tag_of(index) : 0;
			bool counted = tag < 4 && tree->tag_count[tag] != 0;
			if (counted == (active_ == fault::del_phantom) && once())
				a.item = phantom(key);
		}
		break;
	default:
		break;
	}
}

// Asked just for stored items; radix_tree_rm reports success whichever answer it gets.
removal fault_layer::remove(const position &at)
{
	if (active_ == fault::del_rm_ignored && at.in_loop(op::del) && once())
		return removal::ignored;
	if (active_ == fault::rm_keeps_tag_count && at.pass == pass::filtered_removal && once())
		return removal::leaves_tag_count;
	return removal::honest;
}

bool fault_layer::replace_ignored(const position &at)
{
	return active_ == fault::replace_ignored && at.in_loop(op::replace) && once();
}

uint8_t fault_layer::get_tags(const position &at, const radix_tree *tree, uint8_t tag)
{
	switch (active_) {
	// The xor turns 2 into 3 and 3 into 2.
	case fault::replace_tag_lie:
		// Only toward a tag keychurn counts items of, so its count check holds.
		if (at.in_loop(op::replace) && tag >= 2 && tree->tag_count[tag ^ 1] != 0 && once())
			return tag ^ 1;
		break;
	case fault::replace_tag_above_3:
		if (at.in_loop(op::replace) && tag >= 2 && once())
			return kTagAbove3;
		break;
	case fault::tag_walk_wrong_value:
		// Tags 0 to 3 become 1, 2, 3, 0, so the answer always differs from the truth.
		if (at.pass == pass::tag_walk && once())
			return (tag + 1) & 3;
		break;
	default:
		break;
	}
	return tag;
}

step_answer fault_layer::with_foreign(ordered_tree &t, ordered_tree::pos honest, uint64_t key, bool above)
{
	// Chosen once: if the removal pass took this item out and the choice were made again, the next
	// tag-2 item would be let through too.
	if (!foreign_known_) {
		auto f = t.first_with_tag(2);
		foreign_known_ = true;
		foreign_exists_ = f != t.end();
		foreign_key_ = foreign_exists_ ? f->first : 0;
	}
	// A step from an item must land strictly above its key, or the walk would return the foreign
	// item forever; a first step may land on the key itself. With the foreign key 30 and honest
	// 50, a step from 10 gives 30 and the step from 30 gives 50.
	bool reachable = foreign_exists_ && (above ? foreign_key_ > key : foreign_key_ >= key);
	if (reachable && (honest == t.end() || foreign_key_ < honest->first)) {
		// Looked up anew by key, as the item may have been removed since.
		auto f = t.find(foreign_key_);
		if (f != t.end()) {
			lasting();
			return {false, f};
		}
	}
	return {false, honest};
}

// The iterator walk over the first four items goes 0, 2, 1, 3 (swap);
// 0, 1, 1, 3 (repeat); 0, 1, 2, 1, 2, ... until its limit (cycle).
step_answer fault_layer::walk_order(ordered_tree &t, ordered_tree::pos honest, uint64_t key)
{
	// The caller ensures three items, so i0 to i2 can be dereferenced. With exactly three there is
	// no fourth, so i3 is just handed on.
	auto i0 = t.nth(0), i1 = t.nth(1), i2 = t.nth(2), i3 = t.nth(3);
	auto to = honest;
	if (active_ == fault::walk_swap) {
		if (key == i0->first)
			to = i2;
		else if (key == i2->first)
			to = i1;
		else if (key == i1->first)
			to = i3;
		lasting();
	} else if (active_ == fault::walk_repeat && key == i1->first) {
		// The counter tells the two visits to the second item apart: the first step from it stays,
		// the next jumps over the third, so the walk keeps its length.
		to = walk_repeats_++ == 0 ? i1 : i3;
		lasting();
	} else if (active_ == fault::walk_cycle && key == i2->first) {
		to = i1;
		lasting();
	}
	return {false, to};
}

step_answer fault_layer::step(const position &at, ordered_tree &t, uint64_t key, bool from_item,
			      const radix_tree_tags *filter)
{
	auto honest = t.step(key, from_item, filter);
	bool found = honest != t.end();
	switch (active_) {
	// The walk never moves on.
	case fault::tag_walk_stuck:
	case fault::filtered_removal_stuck:
	case fault::full_removal_stuck:
		// An empty iterator is let through, since staying would report success with no item in it.
		if (in_aimed_walk(active_, at) && from_item) {
			lasting();
			return {true, honest};
		}
		break;
	// The filter also lets the first tag-2 item through.
	case fault::tag_walk_foreign_tag:
		if (at.in_tag_walk(0))
			return with_foreign(t, honest, key, from_item);
		break;
	case fault::filtered_removal_wrong_tag:
		if (at.pass == pass::filtered_removal)
			return with_foreign(t, honest, key, from_item);
		break;
	// The walk's first item is passed over.
	case fault::tag_walk_skip:
	case fault::filtered_removal_skip:
	case fault::full_removal_skip:
		// Without an item in the iterator this is the walk's first step. Stepping again from the
		// honest landing, with the same filter, passes over exactly one matching item.
		if (in_aimed_walk(active_, at) && !from_item && found && once())
			return {false, t.step(honest->first, true, filter)};
		break;
	case fault::lookup_next_stays:
		if (at.in_loop(op::lookup) && at.step == lookup_step::from_found && once())
			return {false, t.find(key)};
		break;
	case fault::lookup_next_from_empty_skips:
		// found keeps std::next from being applied to the end. The skip may itself reach the end,
		// so the lookup then reports no successor.
		if (at.in_loop(op::lookup) && at.step == lookup_step::from_empty && found && once())
			return {false, std::next(honest)};
		break;
	case fault::lookup_walk_skips:
		// Here another item must follow, so the walk loses one item without ending early.
		if (at.in_loop(op::lookup) && at.step == lookup_step::walk && found && std::next(honest) != t.end() &&
		    once())
			return {false, std::next(honest)};
		break;
	case fault::walk_swap:
	case fault::walk_repeat:
	case fault::walk_cycle:
		if (at.pass == pass::iterator_walk && from_item && t.size() >= 3)
			return walk_order(t, honest, key);
		break;
	default:
		break;
	}
	return {false, honest};
}

// Runs before the callback order is collected, so an item stored or swapped in here shows up in
// the callback walk as well.
void fault_layer::passes_begin(radix_tree *tree, ordered_tree &t)
{
	switch (active_) {
	case fault::tree_tag_count_off:
		if (once())
			tree->tag_count[2]++;
		break;
	case fault::uncounted_item_tag_above_3:
		if (once()) {
			g_uncounted.key = kHighKey;
			t.insert(&g_uncounted, kTagAbove3);
		}
		break;
	case fault::filtered_removal_foreign_item: {
		// An item outside g_items in place of the first tag-0 entry, same key.
		auto s = t.first_with_tag(0);
		if (s != t.end() && once()) {
			g_foreign.key = s->first;
			// The slot keeps its key and tag, so finding and removing by key still work; just the
			// item's address is wrong.
			s->second.item = &g_foreign;
		}
		break;
	}
	default:
		break;
	}
}

// Changes the list of callbacks and never the tree. From A B C D, swap gives A C B D, repeat gives
// A A C D and skip gives A C D.
void fault_layer::callback_order(std::vector<radix_tree_item *> &order)
{
	if (order.size() < 3)
		return;
	switch (active_) {
	case fault::cb_swap:
		if (once())
			std::swap(order[1], order[2]);
		break;
	case fault::cb_repeat:
		if (once())
			order[1] = order[0];
		break;
	case fault::cb_skip:
		if (once())
			order.erase(order.begin() + 1);
		break;
	default:
		break;
	}
}

}  // namespace keychurn_double
