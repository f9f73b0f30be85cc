// libFuzzer target: the input is a program of tree operations, each checked
// against a std::map model with a full recount after every step.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

#include "tree_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzedDataProvider in(data, size);
	tree_model::harness h;
	uint64_t base = in.ConsumeIntegral<uint32_t>() & 0x7fffffff;
	for (unsigned step = 0; in.remaining_bytes() > 0; step++) {
		unsigned code = in.ConsumeIntegral<uint8_t>();
		unsigned population = in.ConsumeIntegral<uint8_t>();
		uint64_t key = tree_model::pick_key(population, in.ConsumeIntegral<uint64_t>(), base);
		uint64_t aux = in.ConsumeIntegral<uint64_t>();
		std::string fault = tree_model::apply(h, code, key, aux);
		if (fault.empty())
			fault = h.check();
		if (!fault.empty()) {
			std::fprintf(stderr, "step %u: %s\n", step, fault.c_str());
			std::abort();
		}
	}
	std::string fault = h.finish();
	if (!fault.empty()) {
		std::fprintf(stderr, "finit: %s\n", fault.c_str());
		std::abort();
	}
	return 0;
}
