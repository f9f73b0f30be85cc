// Which of keychurn's calls the double is serving, so that each fault can aim
// at one check.
//
// In the loop, the operation is known from keychurn's own trace sites, which
// call the double's kvo_trace with the operation's key whenever the trace list
// or the log level is set: add_item, replace_item and lookup_item trace before their calls, and a
// lookup outside what the traced operation does is del_random's, whose trace
// follows and confirms it. Within an operation, keychurn's source fixes the
// order of the calls. After the loop, radix_tree_iterate is the callback walk;
// every later pass starts with a step of an empty iterator from key 0, and the
// passes come in the order of kPasses in position.cc. A call that does not fit
// (a deletion's trace for another key, a pass started with another filter than
// expected) stops the run: faults aimed by a wrong position would trip the
// wrong checks.
#pragma once

#include <radix_tree.h>

#include <cstdint>
#include <string_view>

namespace keychurn_double {

enum class pass { loop, callback_walk, iterator_walk, tag_walk, filtered_removal, full_removal };
enum class op { none, del, add, replace, lookup };

// The steps of lookup_item, in its order: from the item its lookup found,
// from an empty iterator at the same key, then the successor walk.
enum class lookup_step { none, from_found, from_empty, walk };

struct position {
	enum pass pass = pass::loop;
	uint8_t tag_value = 0;  // the value a tag walk filters on
	enum op op = op::none;  // in the loop: the operation the call belongs to
	int lookup_no = 0;      // replace_item's lookups, from 1
	lookup_step step = lookup_step::none;

	bool in_tag_walk(uint8_t v) const { return pass == pass::tag_walk && tag_value == v; }
	bool in_loop(enum op o) const { return pass == pass::loop && op == o; }
};

class position_tracker {
public:
	// Without keychurn's traces the double cannot tell its operations apart:
	// every call of the loop then has op::none.
	void follow_operations(bool traced) { traced_ = traced; }
	// A trace site of keychurn was reached; key is the first value it prints.
	void on_trace(std::string_view func, uint64_t key);
	const position &on_lookup(uint64_t key, bool create);
	// A step from key; fresh: of an iterator that holds no item.
	const position &on_step(uint64_t key, bool fresh, const radix_tree_tags *filter);
	const position &on_iterate();
	const position &now() const { return at_; }

private:
	void start_op(enum op o, uint64_t key);

	position at_;
	bool traced_ = false;
	uint64_t op_key_ = 0;      // the key the current operation traced
	int op_lookups_ = 0;       // its lookups so far
	int op_steps_ = 0;         // its steps so far
	uint64_t del_key_ = 0;     // the key of the lookup taken for a deletion's
	bool del_pending_ = false;
	size_t passes_begun_ = 0;  // of kPasses
};

}  // namespace keychurn_double
