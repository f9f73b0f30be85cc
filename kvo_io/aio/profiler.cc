#include "profiler.h"

#include <kvo_diag.h>

#include <ctime>

namespace kvo {

namespace {
const char *const kOpNames[] = {"open", "read", "write", "sync", "close"};
}

uint64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t profile_start()
{
	return __atomic_load_n(&__kvo_profiler_enabled, __ATOMIC_RELAXED) ? now_ns() : 0;
}

void profile_record(profile &p, prof_op op, uint64_t start, int status)
{
	if (start == 0)
		return;
	int i = static_cast<int>(op);
	uint64_t ns = now_ns() - start;
	p.ops[i].fetch_add(1, std::memory_order_relaxed);
	if (status < 0)
		p.failed[i].fetch_add(1, std::memory_order_relaxed);
	p.total_ns[i].fetch_add(ns, std::memory_order_relaxed);
	uint64_t seen = p.max_ns[i].load(std::memory_order_relaxed);
	while (ns > seen && !p.max_ns[i].compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
	}
}

void profile_report(const profile &p, const char *process_name, FILE *out)
{
	for (int i = 0; i < static_cast<int>(prof_op::count_); i++) {
		uint64_t n = p.ops[i].load(std::memory_order_relaxed);
		if (n == 0)
			continue;
		std::fprintf(out, "libkvo_io: process %s: %s: %llu ops, %llu failed, mean %.1f us, max %.1f us\n",
			     process_name, kOpNames[i], (unsigned long long)n,
			     (unsigned long long)p.failed[i].load(std::memory_order_relaxed),
			     p.total_ns[i].load(std::memory_order_relaxed) / 1e3 / n,
			     p.max_ns[i].load(std::memory_order_relaxed) / 1e3);
	}
}

}  // namespace kvo
