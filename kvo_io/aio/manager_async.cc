// The asynchronous local manager: new_file, open, new_req, free_req and
// free_file finish at once on the caller's thread; read, write, sync and
// close are handed to the bound process, which completes each through its
// done on the process thread, exactly once.
//
// A call returns 0 when the process has accepted the operation; done then
// follows, also for failures found later (EBADF for a file not open, EINVAL
// for a transfer that transfer_refusal turns down). A call returns a
// negative errno, sets no done and leaves the operation undone only when it
// cannot be accepted: EBUSY while the same request (or the file's own sync
// or close, for open too) is in flight, ESHUTDOWN once the process has been
// told to terminate. That last case also sets status.
#include <fcntl.h>

#include <cerrno>
#include <cstdint>

#include "export.h"
#include "fault.h"
#include "file_object.h"
#include "process_handle.h"

namespace kvo {

namespace {

// A file of the asynchronous manager: what both managers keep, then what only
// this one needs.
struct async_file {
	file_obj file;  // first: the shared code reaches the record through it
	process_state *proc = nullptr;
	// kOneOutstanding per accepted operation not yet finished, plus
	// kReleased once free_file has run; whoever sees both sides end closes
	// the descriptor and drops the caller's reference, and marks kGone so it
	// happens once.
	std::atomic<unsigned> outstanding{0};
	// Process thread only: requests routed to a backend and not yet back,
	// and a close waiting for them so no request ever meets a reused
	// descriptor.
	int routed_reqs = 0;
	io_op *held_close = nullptr;
	std::atomic<bool> file_op_busy{false};
	io_op file_op;  // the file's own sync or close
};

constexpr unsigned kReleased = 1;
constexpr unsigned kGone = 2;
constexpr unsigned kOneOutstanding = 4;

async_file *async_of(file_obj *f) { return reinterpret_cast<async_file *>(f); }
async_file *async_of(kvo_file *f) { return async_of(file_of(f)); }

req_obj *req_of_op(io_op *op)
{
	return reinterpret_cast<req_obj *>(reinterpret_cast<char *>(op) - offsetof(req_obj, op));
}

async_file *file_of_op(io_op *op)
{
	return reinterpret_cast<async_file *>(reinterpret_cast<char *>(op) - offsetof(async_file, file_op));
}

// now: the value of outstanding just after the caller's update.
void maybe_release(async_file *f, unsigned now)
{
	if (now == kReleased && f->outstanding.compare_exchange_strong(now, kReleased | kGone))
		file_release(&f->file);
}

// Counts one accepted operation of f as finished; false when the caller has
// given the file up, so its done must not be called.
bool file_op_finished(async_file *f)
{
	unsigned now = f->outstanding.fetch_sub(kOneOutstanding, std::memory_order_acq_rel) - kOneOutstanding;
	maybe_release(f, now);
	return (now & kReleased) == 0;
}

// Slot 5: gives the caller's handle up; the descriptor is closed and the
// record freed once nothing is in flight or refers to it.
void async_free_file(kvo_file *file)
{
	if (file == nullptr)
		return;
	async_file *f = async_of(file);
	maybe_release(f, f->outstanding.fetch_or(kReleased, std::memory_order_acq_rel) | kReleased);
}

op_route req_prepare(io_op *op)
{
	if (op->result < 0)
		return op_route::finished;  // refused when it was called
	req_obj *r = req_of_op(op);
	async_file *f = async_of(r->file);
	if (f->file.fd < 0) {
		op->result = -EBADF;
		return op_route::finished;
	}
	op->fd = f->file.fd;
	r->routed = true;
	f->routed_reqs++;
	return op_route::go;
}

void req_finish(io_op *op, bool deliver)
{
	req_obj *r = req_of_op(op);
	async_file *f = async_of(r->file);
	io_op *released = nullptr;
	if (r->routed) {
		r->routed = false;
		// The last request out lets a waiting close have the descriptor.
		if (--f->routed_reqs == 0 && f->held_close != nullptr) {
			released = f->held_close;
			f->held_close = nullptr;
		}
	}
	r->pub.status = op->result;
	profile_record(*f->file.prof, prof_kind(op->kind), op->prof_start, op->result);
	void (*done)(kvo_file_req *) = r->pub.done;
	r->busy.store(false, std::memory_order_release);
	file_op_finished(f);  // the request still holds the file
	if (deliver && done != nullptr)
		done(&r->pub);
	// Still f's: the close is outstanding, so f outlives whatever done did.
	if (released != nullptr)
		process_readmit(f->proc, released);
}

op_route file_prepare(io_op *op)
{
	async_file *f = file_of_op(op);
	if (op->fd < 0) {  // first time here
		if (f->file.fd < 0) {
			op->result = -EBADF;
			return op_route::finished;
		}
		op->fd = f->file.fd;
		// A closing file takes no new requests: they find EBADF.
		if (op->kind == op_kind::close)
			f->file.fd = -1;
	}
	if (op->kind == op_kind::close && f->routed_reqs > 0) {
		f->held_close = op;
		return op_route::held;
	}
	return op_route::go;
}

void file_finish(io_op *op, bool deliver)
{
	async_file *f = file_of_op(op);
	int result = op->result;
	if (op->kind == op_kind::close && result == 0 && fault(fault_id::async_close))
		result = -EIO;
	f->file.pub.status = result;
	profile_record(*f->file.prof, prof_kind(op->kind), op->prof_start, result);
	void (*done)(kvo_file *) = f->file.pub.done;
	f->file_op_busy.store(false, std::memory_order_release);
	// A file given up while its operation was in flight is not the
	// caller's any more: nobody expects done.
	bool still_held = file_op_finished(f);
	if (deliver && still_held && done != nullptr)
		done(&f->file.pub);
}

const io_op_hooks kReqHooks = {req_prepare, req_finish};
const io_op_hooks kFileHooks = {file_prepare, file_finish};

void init_op(io_op *op, const io_op_hooks *hooks, op_kind kind)
{
	*op = io_op();
	op->hooks = hooks;
	op->kind = kind;
	op->prof_start = profile_start();
	KVO_NOTE_RUNNER(op, none);
}

// Hands op to f's process; undoes the bookkeeping when it is refused.
int accept(async_file *f, io_op *op)
{
	f->outstanding.fetch_add(kOneOutstanding, std::memory_order_relaxed);
	int err = process_accept(f->proc, op);
	if (err != 0)
		file_op_finished(f);
	return err;
}

int async_transfer(kvo_file_req *req, op_kind kind, const void *buf, size_t size, uint64_t offset)
{
	if (req == nullptr)
		return -EINVAL;
	req_obj *r = req_of(req);
	if (r->busy.exchange(true, std::memory_order_acq_rel))
		return -EBUSY;
	io_op *op = &r->op;
	init_op(op, &kReqHooks, kind);
	op->buf = static_cast<char *>(const_cast<void *>(buf));
	op->size = size;
	op->offset = offset;
	if (int refused = transfer_refusal(buf, size, offset))
		op->result = refused;
	int err = accept(async_of(r->file), op);
	if (err != 0) {
		req->status = err;
		r->busy.store(false, std::memory_order_release);
	}
	return err;
}

int async_read(kvo_file_req *req, void *buf, size_t size, uint64_t offset)
{
	return async_transfer(req, op_kind::read, buf, size, offset);
}

int async_write(kvo_file_req *req, const void *buf, size_t size, uint64_t offset)
{
	return async_transfer(req, op_kind::write, buf, size, offset);
}

int async_file_op(kvo_file *file, op_kind kind)
{
	if (file == nullptr)
		return -EINVAL;
	async_file *f = async_of(file);
	if (f->file_op_busy.exchange(true, std::memory_order_acq_rel))
		return -EBUSY;
	init_op(&f->file_op, &kFileHooks, kind);
	int err = accept(f, &f->file_op);
	if (err != 0) {
		file->status = err;
		f->file_op_busy.store(false, std::memory_order_release);
	}
	return err;
}

int async_sync(kvo_file *file) { return async_file_op(file, op_kind::sync); }
int async_close(kvo_file *file) { return async_file_op(file, op_kind::close); }

int async_open(kvo_file *file)
{
	if (file == nullptr)
		return -EINVAL;
	// The sync or close in flight owns the descriptor and status.
	if (async_of(file)->file_op_busy.load(std::memory_order_acquire))
		return -EBUSY;
	file_open_now(file_of(file));
	return file->status < 0 ? file->status : 0;
}

const kvo_file_io kAsyncIo = {file_new_req, async_read, async_write, nullptr, nullptr, nullptr, file_free_req, {}};

// Where kvo_local_file_mgr_init keeps its binding in the manager's room.
constexpr int kMgrProcess = 0;
constexpr int kMgrAccess = 1;

kvo_file *async_new_file(kvo_file_mgr *mgr, const char *name)
{
	if (mgr == nullptr || name == nullptr)
		return nullptr;
	int access = static_cast<int>(reinterpret_cast<intptr_t>(mgr->lib[kMgrAccess]));
	async_file *f = file_create<async_file>(mgr, kAsyncIo, name, access);
	if (f == nullptr)
		return nullptr;
	f->proc = static_cast<process_state *>(mgr->lib[kMgrProcess]);
	f->file.prof = &process_profile(f->proc);
	return &f->file.pub;
}

}  // namespace

#if defined(KVO_IO_FAULT_INJECTION) && KVO_IO_FAULT_INJECTION
op_runner last_runner(kvo_file_req *req) { return runner_of(&req_of(req)->op); }
op_runner last_runner(kvo_file *file) { return runner_of(&async_of(file)->file_op); }
#endif

}  // namespace kvo

extern "C" KVO_EXPORT int kvo_local_file_mgr_init(kvo_file_mgr *mgr, kvo_process *proc, int access)
{
	using namespace kvo;
	if (mgr == nullptr || proc == nullptr)
		return -EINVAL;
	if (access != O_RDONLY && access != O_WRONLY && access != O_RDWR)
		return -EINVAL;
	process_state *ps = process_of(proc);
	if (ps == nullptr)
		return -EINVAL;  // not initialised: nothing to bind to
	*mgr = kvo_file_mgr{async_new_file, async_open, async_sync, nullptr, async_close, async_free_file, {}};
	mgr->lib[kMgrProcess] = ps;
	mgr->lib[kMgrAccess] = reinterpret_cast<void *>(static_cast<intptr_t>(access));
	if (fault(fault_id::mgr_init))
		return -EIO;
	return 0;
}
