/*
 * Times operations and tallies them per kind in relaxed atomics, so threads can record into one
 * profile without a lock. A caller takes a start from profile_start, runs the operation and passes
 * that start to profile_record; profile_report prints the totals.
 */
#include "profiler.h"

#include <kvo_diag.h>

#include <ctime>

#include "diag/settings.h"
#include "export.h"

// The profiler's switch, declared with the diagnostics' switches; KVO_PROFILE
// sets it when the library loads, and a program may change it at any time.
extern "C" {
KVO_EXPORT int __kvo_profiler_enabled = 0;
}

namespace kvo {

namespace {

// Indexed by prof_op, so the order must follow that enum.
const char *const kOpNames[] = {"open", "read", "write", "sync", "close"};

__attribute__((constructor)) void read_profile_setting()
{
	__kvo_profiler_enabled = setting_bool("KVO_PROFILE", false) ? 1 : 0;
}

}  // namespace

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
	// The start decides, not the switch: an operation begun while profiling was on still counts if
	// it is switched off meanwhile.
	if (start == 0)
		return;
	int i = static_cast<int>(op);
	uint64_t ns = now_ns() - start;
	p.ops[i].fetch_add(1, std::memory_order_relaxed);
	if (status < 0)
		p.failed[i].fetch_add(1, std::memory_order_relaxed);
	p.total_ns[i].fetch_add(ns, std::memory_order_relaxed);
	uint64_t seen = p.max_ns[i].load(std::memory_order_relaxed);
	// A failed exchange reloads seen, so the loop ends once ns is stored or a maximum at least as
	// large is found.
	while (ns > seen && !p.max_ns[i].compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
	}
}

void profile_report(const profile &p, const char *process_name, FILE *out)
{
	for (int i = 0; i < static_cast<int>(prof_op::count_); i++) {
		uint64_t n = p.ops[i].load(std::memory_order_relaxed);
		if (n == 0)
			continue;
		// Dividing by 1e3 gives microseconds: 3000000 ns over 2 ops prints a mean of 1500.0 us.
		std::fprintf(out, "libkvo_io: process %s: %s: %llu ops, %llu failed, mean %.1f us, max %.1f us\n",
			     process_name, kOpNames[i], (unsigned long long)n,
			     (unsigned long long)p.failed[i].load(std::memory_order_relaxed),
			     p.total_ns[i].load(std::memory_order_relaxed) / 1e3 / n,
			     p.max_ns[i].load(std::memory_order_relaxed) / 1e3);
	}
}

}  // namespace kvo
