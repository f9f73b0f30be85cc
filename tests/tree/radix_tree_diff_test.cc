// Randomized comparison of the tree with a std::map model: every step is
// followed by a full recount of contents, order, tags and nodes.
#include <gtest/gtest.h>

#include <random>

#include "tree_model.h"

namespace {

struct run {
	const char *name;
	int population;  // pick_key population, or -1 for a mix of all
	uint64_t seed;
	unsigned steps;
	bool fill_phases = false;  // 2000 of every 3000 steps only insert, so a node fills up
};

class diff : public ::testing::TestWithParam<run> {};

TEST_P(diff, agrees_with_map_after_every_step)
{
	const run &r = GetParam();
	std::mt19937_64 rng(r.seed);
	tree_model::harness h;
	uint64_t base = rng() & 0x7fffffff;
	for (unsigned step = 0; step < r.steps; step++) {
		unsigned code = unsigned(rng());
		if (r.fill_phases && step % 3000 < 2000)
			code %= 3;
		unsigned population = r.population < 0 ? unsigned(rng() % 5) : unsigned(r.population);
		uint64_t key = tree_model::pick_key(population, rng(), base);
		std::string fault = tree_model::apply(h, code, key, rng());
		if (fault.empty())
			fault = h.check();
		ASSERT_TRUE(fault.empty()) << r.name << " seed " << r.seed << " step " << step << ": " << fault;
	}
	EXPECT_GT(h.list_seen(), 0u) << r.name << ": no small (list) node checked";
	if (r.population != 4) {  // the packed keys share one node at shift 0
		EXPECT_GT(h.leaves_seen(), 0u) << r.name << ": no leaf checked";
	}
	if (r.population != 3) {  // the edge keys never fill a node past the small form
		EXPECT_GT(h.bitmap_seen(), 0u) << r.name << ": no bitmap node checked";
	}
	if (r.fill_phases) {
		EXPECT_GT(h.direct_seen(), 0u) << r.name << ": no direct node checked";
	}
	EXPECT_EQ(h.finish(), "") << r.name;
}

INSTANTIATE_TEST_SUITE_P(populations, diff,
			 ::testing::Values(run{"dense", 0, 11, 6000}, run{"window", 1, 12, 6000},
					   run{"wide", 2, 13, 6000}, run{"edges", 3, 14, 2000}, run{"packed", 4, 17, 9000, true},
					   run{"mixed", -1, 15, 8000}, run{"mixed2", -1, 16, 8000}),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
