// What the one fault a run asks for (KEYCHURN_FAULT) does to the answers of
// the correct tree. Each entry point of the double computes the honest answer
// and hands it here with keychurn's position; at most the active fault's own
// case changes it. A fault acts once, or from its first act to the end of its
// pass; its first act prints "keychurn-double: injected NAME", so a test can
// tell a fault that never got its chance from one the program missed.
#pragma once

#include <radix_tree.h>

#include <cstdint>
#include <vector>

#include "faults.h"
#include "ordered_tree.h"
#include "position.h"
#include "shadow.h"

namespace keychurn_double {

using kvo_test::ordered_tree;

struct lookup_answer {
	radix_tree_item *item;
	int result;
};

// What a removal of a stored item does.
enum class removal { honest, ignored, leaves_tag_count };

// Where a step lands: stay leaves the iterator as it was.
struct step_answer {
	bool stay;
	ordered_tree::pos to;
};

class fault_layer {
public:
	// The fault KEYCHURN_FAULT names; an unknown name stops the run.
	static fault from_environment();

	explicit fault_layer(fault f) : active_(f) {}
	fault active() const { return active_; }

	void lookup(const position &at, radix_tree *tree, shadow_table &shadow, uint64_t key, bool inserted,
		    lookup_answer &a);
	// The stand-in a faulty lookup handed out "is removed": it was never stored.
	bool is_phantom(const radix_tree_item *item) const;
	removal remove(const position &at);
	bool replace_ignored(const position &at);
	uint8_t get_tags(const position &at, const radix_tree *tree, uint8_t tag);
	step_answer step(const position &at, ordered_tree &t, uint64_t key, bool from_item,
			 const radix_tree_tags *filter);
	// At radix_tree_iterate, before the callback walk: the passes' substitutions.
	void passes_begin(radix_tree *tree, ordered_tree &t);
	void callback_order(std::vector<radix_tree_item *> &order);

private:
	bool once();
	void lasting();
	radix_tree_item *phantom(uint64_t key);
	step_answer with_foreign(ordered_tree &t, ordered_tree::pos honest, uint64_t key, bool above);
	step_answer walk_order(ordered_tree &t, ordered_tree::pos honest, uint64_t key);

	fault active_;
	bool fired_ = false;
	bool foreign_known_ = false;  // the item a filter fault lets through, fixed at its first step
	bool foreign_exists_ = false;
	uint64_t foreign_key_ = 0;
	int walk_repeats_ = 0;
};

}  // namespace keychurn_double
