#include "backend_uring.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "fault.h"
#include "uring_submit.h"

#if defined(KVO_HAVE_LIBURING) && KVO_HAVE_LIBURING
#include <liburing.h>
#endif

namespace kvo {

void uring_log_unavailable(const char *process, const char *what, int err, const char *instead)
{
	static std::atomic<bool> logged{false};
	if (logged.exchange(true))
		return;
	const char *name = err > 0 ? strerrorname_np(err) : nullptr;
	std::fprintf(stderr, "libkvo_io: process %s: io_uring unavailable (%s: %s, %s); %s\n", process,
		     what, name ? name : "?", std::strerror(err), instead);
}

#if defined(KVO_HAVE_LIBURING) && KVO_HAVE_LIBURING

namespace {
// Small: one process rarely has more in flight, and more waits in backlog.
constexpr unsigned kRingEntries = 64;
}  // namespace

class uring_backend {
public:
	io_uring ring{};
	const char *process = nullptr;
	op_sink done;
	bool has[kOpKinds] = {};
	bool broken = false;
	unsigned in_ring = 0;  // prepared or submitted, not yet reaped
	unsigned room = 0;     // in_ring never exceeds the completion queue
	op_list backlog;       // waiting for room
	op_list unsubmitted;   // prepared, not yet taken by the kernel

	// Fault hook uring-short-submit: the next submission is answered EAGAIN.
	bool cut_short = false;

	bool prepare_one(io_op *op);
	int submit_to_kernel();
	void submit(op_list &refused);
	bool reap();
};

int uring_create(uring_backend **out, const char *process, int wake_fd, op_sink done, const char **what)
{
	*what = "io_uring_queue_init";
	if (int err = fault_errno(fault_id::uring_setup))
		return -err;
	auto *r = new (std::nothrow) uring_backend();
	if (r == nullptr)
		return -ENOMEM;
	r->process = process;
	r->done = done;
	int err = io_uring_queue_init(kRingEntries, &r->ring, 0);
	if (err < 0) {
		delete r;
		return err;
	}
	*what = "io_uring_register_eventfd";
	err = io_uring_register_eventfd(&r->ring, wake_fd);
	if (err < 0) {
		io_uring_queue_exit(&r->ring);
		delete r;
		return err;
	}
	// Kernels before 5.6 lack plain read, write and close: those operations
	// go to the worker threads one by one while the rest use the ring.
	if (io_uring_probe *probe = io_uring_get_probe_ring(&r->ring)) {
		r->has[static_cast<int>(op_kind::read)] = io_uring_opcode_supported(probe, IORING_OP_READ);
		r->has[static_cast<int>(op_kind::write)] = io_uring_opcode_supported(probe, IORING_OP_WRITE);
		r->has[static_cast<int>(op_kind::sync)] = io_uring_opcode_supported(probe, IORING_OP_FSYNC);
		r->has[static_cast<int>(op_kind::close)] = io_uring_opcode_supported(probe, IORING_OP_CLOSE);
		io_uring_free_probe(probe);
	}
	if (fault(fault_id::uring_no_write))
		r->has[static_cast<int>(op_kind::write)] = false;
	r->room = r->ring.cq.ring_entries;
	*out = r;
	return 0;
}

void uring_destroy(uring_backend *r)
{
	if (r == nullptr)
		return;
	io_uring_queue_exit(&r->ring);
	delete r;
}

bool uring_supports(const uring_backend *r, op_kind kind) { return r->has[static_cast<int>(kind)]; }
bool uring_usable(const uring_backend *r) { return !r->broken; }

void uring_add(uring_backend *r, io_op *op) { r->backlog.push(op); }

bool uring_backend::prepare_one(io_op *op)
{
	io_uring_sqe *sqe = io_uring_get_sqe(&ring);
	if (sqe == nullptr)
		return false;
	size_t left = op->size - op->moved;
	// One request moves at most what its int result can count.
	unsigned chunk = left > INT_MAX ? INT_MAX : static_cast<unsigned>(left);
	if (fault(fault_id::short_io))
		chunk = 1;
	switch (op->kind) {
	case op_kind::read:
		io_uring_prep_read(sqe, op->fd, op->buf + op->moved, chunk, op->offset + op->moved);
		break;
	case op_kind::write:
		io_uring_prep_write(sqe, op->fd, op->buf + op->moved, chunk, op->offset + op->moved);
		break;
	case op_kind::sync:
		io_uring_prep_fsync(sqe, op->fd, 0);
		break;
	case op_kind::close:
		io_uring_prep_close(sqe, op->fd);
		break;
	}
	io_uring_sqe_set_data(sqe, op);
	in_ring++;
	unsubmitted.push(op);
	return true;
}

int uring_backend::submit_to_kernel()
{
	if (int err = fault_errno(fault_id::uring_submit))
		return -err;
	if (fault(fault_id::uring_short_submit)) {
		if (cut_short) {
			cut_short = false;
			return -EAGAIN;
		}
		if (io_uring_sq_ready(&ring) > 1) {
			// What io_uring_submit does before it enters the kernel: every
			// prepared entry becomes visible to it; then it is asked to
			// take only the first.
			ring.sq.sqe_head = ring.sq.sqe_tail;
			io_uring_smp_store_release(ring.sq.ktail, ring.sq.sqe_tail);
			cut_short = true;
			return io_uring_enter(static_cast<unsigned>(ring.ring_fd), 1, 0, 0, nullptr);
		}
	}
	return io_uring_submit(&ring);
}

void uring_backend::submit(op_list &refused)
{
	int answer = 0;
	if (submit_prepared(unsubmitted, in_ring, [this] { return submit_to_kernel(); }, &answer) !=
	    submit_end::refused)
		return;
	// The kernel took none of these and, since this ring is never entered
	// to submit again, never will: they go elsewhere.
	broken = true;
	uring_log_unavailable(process, "io_uring_submit", answer == 0 ? EIO : -answer, "using worker threads");
	for (io_op *op = unsubmitted.head; op; op = op->next)
		in_ring--;
	refused.append(unsubmitted);
	refused.append(backlog);
}

bool uring_backend::reap()
{
	unsigned head, seen = 0;
	io_uring_cqe *cqe;
	io_uring_for_each_cqe(&ring, head, cqe)
	{
		seen++;
		auto *op = static_cast<io_op *>(io_uring_cqe_get_data(cqe));
		int res = cqe->res;
		bool transfer = op->kind == op_kind::read || op->kind == op_kind::write;
		if (res == -EINTR || res == -EAGAIN) {
			backlog.push(op);  // nothing moved: ask again
		} else if (res < 0) {
			op->result = res;
			done(op);
		} else if (!transfer) {
			op->result = 0;
			done(op);
		} else if (res == 0) {
			// End of file for a read; a write that moves nothing is stuck.
			op->result = op->kind == op_kind::read ? static_cast<int>(op->moved) : -EIO;
			done(op);
		} else {
			op->moved += static_cast<unsigned>(res);
			if (op->moved < op->size) {
				backlog.push(op);  // short transfer: go on from where it stopped
			} else {
				op->result = static_cast<int>(op->moved);
				done(op);
			}
		}
	}
	io_uring_cq_advance(&ring, seen);
	in_ring -= seen;
	return seen > 0;
}

void uring_pump(uring_backend *r, op_list &refused)
{
	do {
		while (!r->broken && !r->backlog.empty() && r->in_ring < r->room) {
			io_op *op = r->backlog.pop();
			if (!r->prepare_one(op)) {
				r->backlog.push_front(op);
				break;
			}
		}
		r->submit(refused);
		if (r->broken)
			refused.append(r->backlog);
	} while (r->reap());
}

void uring_drain(uring_backend *r, op_list &refused)
{
	for (;;) {
		uring_pump(r, refused);
		if (r->in_ring == 0 && r->backlog.empty())
			return;
		io_uring_cqe *cqe;
		int err = io_uring_wait_cqe(&r->ring, &cqe);
		if (err < 0 && err != -EINTR)
			return;  // cannot happen on a live ring; never hang on it
	}
}

#else  // no liburing: the worker threads do everything

class uring_backend {};

int uring_create(uring_backend **, const char *, int, op_sink, const char **what)
{
	*what = "io_uring (built without liburing)";
	return -ENOSYS;
}
void uring_destroy(uring_backend *) {}
bool uring_supports(const uring_backend *, op_kind) { return false; }
bool uring_usable(const uring_backend *) { return false; }
void uring_add(uring_backend *, io_op *) {}
void uring_pump(uring_backend *, op_list &) {}
void uring_drain(uring_backend *, op_list &) {}

#endif

}  // namespace kvo
