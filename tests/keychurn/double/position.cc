#include "position.h"

#include <cstdio>
#include <cstdlib>

namespace keychurn_double {

namespace {

// The passes after radix_tree_iterate, in keychurn's order, each with the tag
// values its filter passes (none: no filter).
struct pass_start {
	enum pass pass;
	uint32_t nr;
	uint8_t vals[2];
};

constexpr pass_start kPasses[] = {
	{pass::iterator_walk, 0, {}},
	{pass::tag_walk, 1, {0}},
	{pass::tag_walk, 1, {1}},
	{pass::tag_walk, 1, {2}},
	{pass::tag_walk, 1, {3}},
	{pass::filtered_removal, 2, {0, 1}},
	{pass::full_removal, 0, {}},
};

bool same_filter(const pass_start &want, const radix_tree_tags *filter)
{
	if (filter == nullptr)
		return want.nr == 0;
	if (filter->nr != want.nr)
		return false;
	for (uint32_t n = 0; n < want.nr; n++)
		if (filter->vals[n] != want.vals[n])
			return false;
	return true;
}

[[noreturn]] void lost_track(const char *what, uint64_t key)
{
	std::fprintf(stderr, "keychurn-double: lost track of keychurn's calls: %s (key %#llx)\n", what,
		     (unsigned long long)key);
	std::fflush(stderr);
	std::_Exit(3);
}

}  // namespace

void position_tracker::start_op(enum op o, uint64_t key)
{
	at_.op = o;
	at_.lookup_no = 0;
	at_.step = lookup_step::none;
	op_key_ = key;
	op_lookups_ = 0;
	op_steps_ = 0;
}

void position_tracker::on_trace(std::string_view func, uint64_t key)
{
	if (!traced_)
		return;
	if (func == "del_random") {
		// del_random traces after its lookup, which must have been taken for its own.
		if (!del_pending_ || del_key_ != key)
			lost_track("a deletion traced a key the double did not take for a deletion's lookup", key);
		del_pending_ = false;
		start_op(op::none, 0);
	} else if (func == "add_item") {
		start_op(op::add, key);
	} else if (func == "replace_item") {
		start_op(op::replace, key);
	} else if (func == "lookup_item") {
		start_op(op::lookup, key);
	}
}

const position &position_tracker::on_lookup(uint64_t key, bool create)
{
	if (!traced_ || at_.pass != pass::loop || create)
		return at_;
	// replace_item looks its key up three times, lookup_item once.
	bool own = key == op_key_ && ((at_.op == op::replace && op_lookups_ < 3) ||
				      (at_.op == op::lookup && op_lookups_ < 1));
	if (own) {
		at_.lookup_no = ++op_lookups_;
		return at_;
	}
	start_op(op::del, key);
	del_key_ = key;
	del_pending_ = true;
	return at_;
}

const position &position_tracker::on_step(uint64_t key, bool fresh, const radix_tree_tags *filter)
{
	if (at_.pass == pass::loop) {
		if (!traced_)
			return at_;
		if (at_.op != op::lookup)
			lost_track("a step outside lookup_item", key);
		// A lookup that found an item steps from it first, then from an empty
		// iterator; one that found nothing starts the walk from an empty one.
		int n = ++op_steps_;
		if (n == 1 && !fresh)
			at_.step = lookup_step::from_found;
		else if (fresh && at_.step == lookup_step::from_found)
			at_.step = lookup_step::from_empty;
		else
			at_.step = lookup_step::walk;
		return at_;
	}
	if (fresh) {
		if (passes_begun_ == std::size(kPasses) || key != 0 || !same_filter(kPasses[passes_begun_], filter))
			lost_track("a walk began that is not keychurn's next pass", key);
		const pass_start &p = kPasses[passes_begun_++];
		at_.pass = p.pass;
		at_.tag_value = p.nr == 1 ? p.vals[0] : 0;
	}
	return at_;
}

const position &position_tracker::on_iterate()
{
	if (at_.pass != pass::loop)
		lost_track("a second callback walk", 0);
	at_.pass = pass::callback_walk;
	start_op(op::none, 0);
	return at_;
}

}  // namespace keychurn_double
