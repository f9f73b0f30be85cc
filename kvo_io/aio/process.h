// The inside of a kvo_process: its state lives in the caller's 512 bytes,
// what only a running process needs is allocated at start and released when
// its thread ends.
#pragma once

#include <kvo_process.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "file_op.h"
#include "profiler.h"

namespace kvo {

enum class backend_choice { automatic, uring, threads };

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
	backend_choice choice = backend_choice::automatic;
	process_runtime *rt = nullptr;  // process thread only while running
	char name[KVO_PROCESS_NAME_MAX + 1] = {};
	profile prof;
	// Where operations were carried out, for the tests of both backends.
	std::atomic<uint64_t> on_ring{0}, on_threads{0}, inline_ops{0};
};

static_assert(sizeof(process_state) <= sizeof(kvo_process), "process state must fit the caller's storage");
static_assert(alignof(process_state) <= alignof(kvo_process), "process state alignment");

// The state in proc, or null when proc was never initialised.
process_state *process_of(kvo_process *proc);

// Takes op into the process's queue from any thread. -EINVAL for an
// uninitialised process, -ESHUTDOWN once it has been told to terminate.
int process_accept(process_state *ps, io_op *op);

// Hands back an operation a worker thread has carried out.
void process_post(process_state *ps, io_op *op);

// Process thread: routes op to a backend (or finishes it at once when its
// prepare hook says so). Used by the loop and for closes that waited.
void process_route(process_state *ps, io_op *op);

// The thread body and the end of a process (process_loop.cc).
void *process_main(void *arg);
process_runtime *process_runtime_create();
void process_runtime_destroy(process_runtime *rt);

// Counts per place an operation ran, kept after the process ends.
struct backend_counts {
	uint64_t ring = 0, threads = 0, inline_ops = 0;
};
backend_counts process_backend_counts(kvo_process *proc);

}  // namespace kvo
