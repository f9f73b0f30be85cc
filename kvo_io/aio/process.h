// The inside of a kvo_process: its state lives in the caller's 512 bytes,
// what only a running process needs is allocated at start and released when
// its thread ends. Only the process's own files (process*.cc) include this;
// file managers reach a process through process_handle.h.
#pragma once

#include <kvo_process.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "io_op.h"
#include "process_handle.h"
#include "profiler.h"

namespace kvo {

// The loop's own state: backends and what is ready to deliver
// (process_loop.h).
struct process_runtime;

struct process_state {
	enum class phase : uint32_t { initialised, running, ended };

	uint64_t magic = 0;
	std::mutex lock;
	std::condition_variable cv;
	// Guarded by lock.
	phase ph = phase::initialised;
	bool terminate_requested = false;
	bool join_claimed = false;
	int wake_fd = -1;  // eventfd the loop blocks on; the ring signals it too
	op_list pending;   // accepted, not yet routed
	op_list posted;    // finished by worker threads, not yet delivered
	// Set once with terminate_requested; read by the loop between deliveries.
	std::atomic<bool> stopping{false};
	pthread_t thread{};
	process_runtime *rt = nullptr;  // process thread only while running
	char name[KVO_PROCESS_NAME_MAX + 1] = {};
	profile prof;
};

static_assert(sizeof(process_state) <= sizeof(kvo_process), "process state must fit the caller's storage");
static_assert(alignof(process_state) <= alignof(kvo_process), "process state alignment");

// Queues op, finished on another thread, for delivery on the process
// thread, and wakes the loop.
void process_post(process_state *ps, io_op *op);

}  // namespace kvo
