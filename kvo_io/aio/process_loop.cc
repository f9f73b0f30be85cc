// The event loop of a process: routes accepted operations to a backend,
// blocks on one eventfd (signalled by new work, by worker threads and by the
// ring) and delivers completions one at a time on its own thread.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "backend_threads.h"
#include "backend_uring.h"
#include "blocking_calls.h"
#include "fault.h"
#include "process_loop.h"
#include "diag/settings.h"

namespace kvo {

namespace {
enum class backend_choice { automatic, uring, threads };
}  // namespace

// What only a running process needs; touched by its thread alone.
struct process_runtime {
	backend_choice choice = backend_choice::automatic;
	uring_backend *ring = nullptr;
	bool ring_tried = false;
	int ring_error = 0;  // why there is no ring, when there is none
	worker_pool *pool = nullptr;
	op_list ready;        // finished, not yet delivered
	bool ending = false;  // after terminate: carry out inline, deliver nothing
};

process_runtime *process_runtime_create()
{
	// KVO_IO_BACKEND, read at every start: "auto" (the default) uses
	// io_uring when the kernel allows it and worker threads otherwise;
	// "threads" never sets up a ring; "uring" requires the ring, so reads,
	// writes and syncs fail with the ring's errno where it is refused.
	static const char *const kChoices[] = {"auto", "uring", "threads", nullptr};
	auto choice = static_cast<backend_choice>(setting_choice("KVO_IO_BACKEND", kChoices, 0));
	process_runtime *rt = new (std::nothrow) process_runtime();
	if (rt != nullptr)
		rt->choice = choice;
	return rt;
}

void process_runtime_destroy(process_runtime *rt) { delete rt; }

namespace {

// A kernel that refused a ring for lack of permission or support refuses it
// again: later processes do not ask.
std::atomic<int> g_ring_refused{0};

// The backends' sinks: the ring reports on the process thread, straight to
// the ready list; workers report from their own threads, through the
// process's locked queue.
void ready_sink(void *ctx, io_op *op) { static_cast<process_runtime *>(ctx)->ready.push(op); }
void posted_sink(void *ctx, io_op *op) { process_post(static_cast<process_state *>(ctx), op); }

void run_inline(process_state *ps, io_op *op)
{
	blocking_run(op);
	KVO_NOTE_RUNNER(op, process);
	ps->rt->ready.push(op);
}

void to_threads(process_state *ps, io_op *op)
{
	process_runtime *rt = ps->rt;
	if (rt->pool == nullptr)
		rt->pool = new (std::nothrow) worker_pool(op_sink{posted_sink, ps});
	// Marked before the handover: a worker may finish it at once.
	KVO_NOTE_RUNNER(op, threads);
	if (rt->pool != nullptr && rt->pool->submit(op))
		return;
	// No thread to be had: slower, but the operation is not lost.
	run_inline(ps, op);
}

uring_backend *ring_of(process_state *ps)
{
	process_runtime *rt = ps->rt;
	if (rt->choice == backend_choice::threads)
		return nullptr;
	if (!rt->ring_tried) {
		rt->ring_tried = true;
		const char *what = "io_uring_queue_init";
		int err = g_ring_refused.load(std::memory_order_relaxed);
		if (err == 0)
			err = -uring_create(&rt->ring, ps->name, ps->wake_fd, op_sink{ready_sink, rt}, &what);
		if (err != 0) {
			rt->ring_error = err;
			if (err == EPERM || err == EACCES || err == ENOSYS)
				g_ring_refused.store(err, std::memory_order_relaxed);
			bool forced = rt->choice == backend_choice::uring;
			uring_log_unavailable(ps->name, what, err,
					      forced ? "KVO_IO_BACKEND=uring: operations fail" : "using worker threads");
		}
	}
	return rt->ring;
}

// Hands op to a backend, or straight to the ready list when its prepare
// hook has its result already; an op its owner held comes back through the
// queue.
void route(process_state *ps, io_op *op)
{
	process_runtime *rt = ps->rt;
	switch (op->hooks->prepare(op)) {
	case op_route::finished:
		rt->ready.push(op);
		return;
	case op_route::held:
		return;
	case op_route::go:
		break;
	}
	if (rt->ending) {
		run_inline(ps, op);
		return;
	}
	uring_backend *ring = ring_of(ps);
	if (ring != nullptr && uring_usable(ring) && uring_supports(ring, op->kind)) {
		KVO_NOTE_RUNNER(op, ring);
		uring_add(ring, op);
		return;
	}
	// Required but refused: transfers fail with the ring's errno rather than
	// run elsewhere, but a close is still carried out, since a descriptor
	// must never stay open for want of a backend.
	if (ring == nullptr && rt->choice == backend_choice::uring && op->kind != op_kind::close) {
		op->result = -rt->ring_error;
		rt->ready.push(op);
		return;
	}
	to_threads(ps, op);
}

void pump_ring(process_state *ps)
{
	process_runtime *rt = ps->rt;
	if (rt->ring == nullptr)
		return;
	op_list refused;
	uring_pump(rt->ring, refused);
	while (io_op *op = refused.pop())
		to_threads(ps, op);
}

// Routes what was accepted since the last pass and returns what the workers
// finished meanwhile, for the caller to deliver once the ring has had its turn.
op_list route_accepted(process_state *ps)
{
	op_list pending, posted;
	{
		std::lock_guard<std::mutex> hold(ps->lock);
		pending.append(ps->pending);
		posted.append(ps->posted);
	}
	while (io_op *op = pending.pop())
		route(ps, op);
	return posted;
}

// Waits for the eventfd without spinning; any number of signals since the
// last read come back as one wake-up.
void block_for_work(process_state *ps)
{
	uint64_t count;
	while (::read(ps->wake_fd, &count, sizeof(count)) < 0 && errno == EINTR) {
	}
}

// Routes and delivers until nothing is ready; false once terminate was seen.
bool run_ready(process_state *ps)
{
	process_runtime *rt = ps->rt;
	for (;;) {
		op_list posted = route_accepted(ps);
		pump_ring(ps);
		rt->ready.append(posted);
		if (rt->ready.empty())
			return !ps->stopping.load(std::memory_order_acquire);
		while (io_op *op = rt->ready.pop()) {
			if (ps->stopping.load(std::memory_order_acquire)) {
				rt->ready.push_front(op);
				return false;
			}
			op->hooks->finish(op, true);
		}
	}
}

// After terminate: every accepted operation is still carried out, so no
// write is lost and no descriptor leaks, but no done is called any more.
void end_process(process_state *ps)
{
	process_runtime *rt = ps->rt;
	rt->ending = true;
	if (rt->ring) {
		op_list refused;
		uring_drain(rt->ring, refused);
		while (io_op *op = refused.pop())
			run_inline(ps, op);
	}
	if (rt->pool)
		rt->pool->stop();
	// Until an end readmits nothing more: everything now runs inline, so
	// what is routed is ready at once.
	for (;;) {
		op_list posted = route_accepted(ps);
		rt->ready.append(posted);
		if (rt->ready.empty())
			break;
		while (io_op *op = rt->ready.pop())
			op->hooks->finish(op, false);
	}

	uring_destroy(rt->ring);
	delete rt->pool;
	profile_report(ps->prof, ps->name, stderr);
	std::lock_guard<std::mutex> hold(ps->lock);
	::close(ps->wake_fd);
	ps->wake_fd = -1;
	process_runtime_destroy(ps->rt);
	ps->rt = nullptr;
}

}  // namespace

void *process_main(void *arg)
{
	auto *ps = static_cast<process_state *>(arg);
	while (run_ready(ps))
		block_for_work(ps);
	end_process(ps);
	return nullptr;
}

}  // namespace kvo
