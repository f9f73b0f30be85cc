// Per-process operation counters, kept only while __kvo_profiler_enabled is
// non-zero and printed on stderr when the process ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace kvo {

enum class prof_op { open, read, write, sync, close, count_ };

struct profile {
	std::atomic<uint64_t> ops[static_cast<int>(prof_op::count_)]{};
	std::atomic<uint64_t> failed[static_cast<int>(prof_op::count_)]{};
	std::atomic<uint64_t> total_ns[static_cast<int>(prof_op::count_)]{};
	std::atomic<uint64_t> max_ns[static_cast<int>(prof_op::count_)]{};
};

// Monotonic clock in nanoseconds.
uint64_t now_ns();

// Start time to pass to profile_record, or 0 while the profiler is off so a
// quiet run does not even read the clock.
uint64_t profile_start();

// Counts one operation of kind op that began at start (from profile_start)
// and ended now with result status; does nothing when start is 0.
void profile_record(profile &p, prof_op op, uint64_t start, int status);

// One line per operation kind that ran: count, failures, mean and max latency;
// nothing when none did.
void profile_report(const profile &p, const char *process_name, FILE *out);

}  // namespace kvo
