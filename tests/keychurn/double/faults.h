// The faults of keychurn's test double, one row each: the double's fault
// switch and its KEYCHURN_FAULT names come from this list, and keychurn's
// tests read it to require a row of their fault table for every fault.
#pragma once

#include <cstddef>
#include <string_view>

// X(name): name is what KEYCHURN_FAULT takes. Grouped by the part of keychurn
// each fault aims at; faults.cc says what each one does.
#define KEYCHURN_FAULTS(X)                                                                              \
	X(none)                                                                                         \
	/* del_random */                                                                                \
	X(del_misses_present) X(del_phantom) X(del_phantom_uncounted) X(del_rm_ignored)                 \
	/* add_item */                                                                                  \
	X(add_result_error) X(add_wrong_item)                                                           \
	/* replace_item */                                                                              \
	X(replace_lookup1_error) X(replace_ignored) X(replace_lookup3_error) X(replace_tag_lie)         \
	X(replace_tag_above_3)                                                                          \
	/* lookup_item */                                                                               \
	X(lookup_error) X(lookup_phantom) X(lookup_wrong_item) X(lookup_next_stays)                     \
	X(lookup_next_from_empty_skips) X(lookup_walk_skips)                                            \
	/* the callback walk */                                                                         \
	X(cb_swap) X(cb_repeat) X(cb_skip)                                                              \
	/* the iterator walk */                                                                         \
	X(walk_swap) X(walk_repeat) X(walk_cycle)                                                       \
	/* the tag walks and the counts checked after them */                                           \
	X(tag_walk_wrong_value) X(tag_walk_foreign_tag) X(tag_walk_stuck) X(tag_walk_skip)              \
	X(tree_tag_count_off) X(uncounted_item_tag_above_3)                                             \
	/* the filtered removal */                                                                      \
	X(filtered_removal_wrong_tag) X(filtered_removal_foreign_item) X(filtered_removal_stuck)        \
	X(filtered_removal_skip) X(rm_keeps_tag_count)                                                  \
	/* the full removal */                                                                          \
	X(full_removal_stuck) X(full_removal_skip)

namespace keychurn_double {

#define KEYCHURN_FAULT_ENUM_(name) name,
enum class fault { KEYCHURN_FAULTS(KEYCHURN_FAULT_ENUM_) };
#undef KEYCHURN_FAULT_ENUM_

#define KEYCHURN_FAULT_NAME_(name) #name,
inline constexpr std::string_view kFaultNames[] = {KEYCHURN_FAULTS(KEYCHURN_FAULT_NAME_)};
#undef KEYCHURN_FAULT_NAME_

inline constexpr std::string_view fault_name(fault f)
{
	return kFaultNames[static_cast<size_t>(f)];
}

}  // namespace keychurn_double
