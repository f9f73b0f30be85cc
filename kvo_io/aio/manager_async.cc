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
#include "process.h"

namespace kvo {

namespace {

req_obj *req_of_op(io_op *op)
{
	return reinterpret_cast<req_obj *>(reinterpret_cast<char *>(op) - offsetof(req_obj, op));
}

file_obj *file_of_op(io_op *op)
{
	return reinterpret_cast<file_obj *>(reinterpret_cast<char *>(op) - offsetof(file_obj, file_op));
}

op_route req_prepare(io_op *op)
{
	if (op->result < 0)
		return op_route::finished;  // refused when it was called
	file_obj *f = req_of_op(op)->file;
	if (f->fd < 0) {
		op->result = -EBADF;
		return op_route::finished;
	}
	op->fd = f->fd;
	op->counted = true;
	f->routed_reqs++;
	return op_route::go;
}

io_op *req_finish(io_op *op, bool deliver)
{
	req_obj *r = req_of_op(op);
	file_obj *f = r->file;
	io_op *released = nullptr;
	if (op->counted) {
		op->counted = false;
		// The last request out lets a waiting close have the descriptor.
		if (--f->routed_reqs == 0 && f->parked_close != nullptr) {
			released = f->parked_close;
			f->parked_close = nullptr;
		}
	}
	r->pub.status = op->result;
	profile_record(*f->prof, prof_kind(op->kind), op->prof_start, op->result);
	void (*done)(kvo_file_req *) = r->pub.done;
	r->busy.store(false, std::memory_order_release);
	file_op_finished(f);  // the request still holds the file
	if (deliver && done != nullptr)
		done(&r->pub);
	// Still f's: the close is outstanding, so f outlives whatever done did.
	return released;
}

op_route file_prepare(io_op *op)
{
	file_obj *f = file_of_op(op);
	if (op->fd < 0) {  // first time here
		if (f->fd < 0) {
			op->result = -EBADF;
			return op_route::finished;
		}
		op->fd = f->fd;
		// A closing file takes no new requests: they find EBADF.
		if (op->kind == op_kind::close)
			f->fd = -1;
	}
	if (op->kind == op_kind::close && f->routed_reqs > 0) {
		f->parked_close = op;
		return op_route::parked;
	}
	return op_route::go;
}

io_op *file_finish(io_op *op, bool deliver)
{
	file_obj *f = file_of_op(op);
	int result = op->result;
	if (op->kind == op_kind::close && result == 0 && fault("async-close"))
		result = -EIO;
	f->pub.status = result;
	profile_record(*f->prof, prof_kind(op->kind), op->prof_start, result);
	void (*done)(kvo_file *) = f->pub.done;
	f->file_op_busy.store(false, std::memory_order_release);
	// A file given up while its operation was in flight is not the
	// caller's any more: nobody expects done.
	bool still_held = file_op_finished(f);
	if (deliver && still_held && done != nullptr)
		done(&f->pub);
	return nullptr;
}

const io_op_hooks kReqHooks = {req_prepare, req_finish};
const io_op_hooks kFileHooks = {file_prepare, file_finish};

void init_op(io_op *op, const io_op_hooks *hooks, op_kind kind)
{
	*op = io_op();
	op->hooks = hooks;
	op->kind = kind;
	op->prof_start = profile_start();
}

// Hands op to f's process; undoes the bookkeeping when it is refused.
int accept(file_obj *f, io_op *op)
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
	int err = accept(r->file, op);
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
	file_obj *f = file_of(file);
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
	if (file_of(file)->file_op_busy.load(std::memory_order_acquire))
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
	file_obj *f = file_create(mgr, kAsyncIo, name, access);
	if (f == nullptr)
		return nullptr;
	f->proc = static_cast<process_state *>(mgr->lib[kMgrProcess]);
	f->prof = &f->proc->prof;
	return &f->pub;
}

}  // namespace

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
	*mgr = kvo_file_mgr{async_new_file, async_open, async_sync, nullptr, async_close, file_free, {}};
	mgr->lib[kMgrProcess] = ps;
	mgr->lib[kMgrAccess] = reinterpret_cast<void *>(static_cast<intptr_t>(access));
	if (fault("mgr-init"))
		return -EIO;
	return 0;
}
