#include "file_object.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "fault.h"
#include "backend_posix.h"

namespace kvo {

file_obj *file_create(kvo_file_mgr *mgr, const kvo_file_io &io_table, const char *name, int access)
{
	size_t len = std::strlen(name);
	void *mem = ::operator new(sizeof(file_obj) + len + 1, std::nothrow);
	if (mem == nullptr)
		return nullptr;
	file_obj *f = new (mem) file_obj();
	f->name = reinterpret_cast<char *>(f + 1);
	std::memcpy(f->name, name, len + 1);
	f->io = io_table;
	f->pub.mgr = mgr;
	f->pub.io = &f->io;
	f->pub.status = 0;
	f->pub.done = nullptr;
	f->access = access;
	return f;
}

void file_unref(file_obj *f)
{
	if (f->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
		return;
	f->~file_obj();
	::operator delete(f);
}

kvo_file_req *file_new_req(kvo_file_io *io)
{
	if (io == nullptr)
		return nullptr;
	file_obj *f = file_of_io(io);
	req_obj *r = new (std::nothrow) req_obj();
	if (r == nullptr)
		return nullptr;
	r->pub.io = io;
	r->pub.status = 0;
	r->pub.done = nullptr;
	r->pub.priv = nullptr;
	r->file = f;
	f->refs.fetch_add(1, std::memory_order_relaxed);
	return &r->pub;
}

void file_free_req(kvo_file_req *req)
{
	if (req == nullptr)
		return;
	req_obj *r = req_of(req);
	file_obj *f = r->file;
	delete r;
	file_unref(f);
}

namespace {

void release_now(file_obj *f)
{
	if (f->fd >= 0) {
		::close(f->fd);
		f->fd = -1;
	}
	file_unref(f);
}

// now: the value of outstanding just after the caller's update.
void maybe_release(file_obj *f, unsigned now)
{
	if (now == kReleased && f->outstanding.compare_exchange_strong(now, kReleased | kGone))
		release_now(f);
}

}  // namespace

bool file_op_finished(file_obj *f)
{
	unsigned now = f->outstanding.fetch_sub(kOneOutstanding, std::memory_order_acq_rel) - kOneOutstanding;
	maybe_release(f, now);
	return (now & kReleased) == 0;
}

void file_free(kvo_file *file)
{
	if (file == nullptr)
		return;
	file_obj *f = file_of(file);
	maybe_release(f, f->outstanding.fetch_or(kReleased, std::memory_order_acq_rel) | kReleased);
}

void file_open_now(file_obj *f)
{
	uint64_t start = profile_start();
	if (f->fd >= 0) {
		f->pub.status = -EBUSY;  // already open: keep the open descriptor
	} else {
		int fd = posix_open(f->name, f->access);
		if (fd >= 0)
			f->fd = fd;
		f->pub.status = fd >= 0 ? 0 : fd;
	}
	if (f->prof)
		profile_record(*f->prof, prof_op::open, start, f->pub.status);
}

}  // namespace kvo
