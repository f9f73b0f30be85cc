// The synchronous local manager: every operation is a blocking POSIX call
// on the caller's thread and has set status when it returns.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "blocking_calls.h"
#include "export.h"
#include "fault.h"
#include "file_object.h"

namespace kvo {

namespace {

// The synchronous manager belongs to no process, so its operations are
// counted here and reported when the program exits.
profile g_sync_profile;

void report_sync_profile() { profile_report(g_sync_profile, "(synchronous manager)", stderr); }

__attribute__((constructor)) void register_sync_profile() { std::atexit(report_sync_profile); }

int outcome(int status) { return status < 0 ? status : 0; }

// Runs one operation on fd now; the result, a negated errno for failure.
int run_now(op_kind kind, int fd, const void *buf, size_t size, uint64_t offset)
{
	io_op op;
	op.kind = kind;
	op.fd = fd;
	op.buf = static_cast<char *>(const_cast<void *>(buf));
	op.size = size;
	op.offset = offset;
	uint64_t start = profile_start();
	// A sync or close passes no buffer, size or offset to refuse.
	op.result = fd < 0 ? -EBADF : transfer_refusal(buf, size, offset);
	if (op.result == 0)
		blocking_run(&op);
	profile_record(g_sync_profile, prof_kind(kind), start, op.result);
	return op.result;
}

kvo_file *sync_new_file(kvo_file_mgr *mgr, const char *name);

int sync_open(kvo_file *file)
{
	if (file == nullptr)
		return -EINVAL;
	file_open_now(file_of(file));
	return outcome(file->status);
}

int sync_sync(kvo_file *file)
{
	if (file == nullptr)
		return -EINVAL;
	file->status = run_now(op_kind::sync, file_of(file)->fd, nullptr, 0, 0);
	return outcome(file->status);
}

int sync_close(kvo_file *file)
{
	if (file == nullptr)
		return -EINVAL;
	file_obj *f = file_of(file);
	int fd = f->fd;
	f->fd = -1;
	file->status = run_now(op_kind::close, fd, nullptr, 0, 0);
	if (file->status == 0 && fault(fault_id::sync_close))
		file->status = -EIO;
	return outcome(file->status);
}

int sync_transfer(kvo_file_req *req, op_kind kind, const void *buf, size_t size, uint64_t offset)
{
	if (req == nullptr)
		return -EINVAL;
	req->status = run_now(kind, req_of(req)->file->fd, buf, size, offset);
	return outcome(req->status);
}

int sync_read(kvo_file_req *req, void *buf, size_t size, uint64_t offset)
{
	return sync_transfer(req, op_kind::read, buf, size, offset);
}

int sync_write(kvo_file_req *req, const void *buf, size_t size, uint64_t offset)
{
	return sync_transfer(req, op_kind::write, buf, size, offset);
}

// Nothing is ever in flight: the file ends at once.
void sync_free_file(kvo_file *file)
{
	if (file != nullptr)
		file_release(file_of(file));
}

const kvo_file_io kSyncIo = {file_new_req, sync_read, sync_write, nullptr, nullptr, nullptr, file_free_req, {}};

kvo_file_mgr g_sync_mgr = {sync_new_file, sync_open, sync_sync, nullptr, sync_close, sync_free_file, {}};

kvo_file *sync_new_file(kvo_file_mgr *mgr, const char *name)
{
	if (mgr == nullptr || name == nullptr)
		return nullptr;
	file_obj *f = file_create<file_obj>(mgr, kSyncIo, name, O_RDWR);
	if (f == nullptr)
		return nullptr;
	f->prof = &g_sync_profile;
	return &f->pub;
}

}  // namespace

}  // namespace kvo

extern "C" {
KVO_EXPORT kvo_file_mgr *g_local_file_mgr_sync = &kvo::g_sync_mgr;
}
