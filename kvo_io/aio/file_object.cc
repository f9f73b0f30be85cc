/*
 * Sets up, opens and ends the file and request records that both local managers hand out through
 * their public parts. A file's count starts at one for the caller's handle; each request adds one
 * and gives it back when freed, and whichever drop comes last frees the memory. Opening leaves its
 * outcome in status instead of returning it.
 */
#include "file_object.h"

#include <unistd.h>

#include <cerrno>
#include <new>

#include "blocking_calls.h"

namespace kvo {

void file_init(file_obj *f, kvo_file_mgr *mgr, const kvo_file_io &io_table, char *name_copy, int access)
{
	f->name = name_copy;
	// Copied into the record, because file_of_io finds the file from the address of this very
	// table.
	f->io = io_table;
	f->pub.mgr = mgr;
	f->pub.io = &f->io;
	f->pub.status = 0;
	f->pub.done = nullptr;
	f->access = access;
}

void file_unref(file_obj *f)
{
	if (f->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
		return;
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

void file_release(file_obj *f)
{
	if (f->fd >= 0) {
		::close(f->fd);
		f->fd = -1;
	}
	file_unref(f);
}

void file_open_now(file_obj *f)
{
	uint64_t start = profile_start();
	if (f->fd >= 0) {
		f->pub.status = -EBUSY;  // already open: keep the open descriptor
	} else {
		int fd = blocking_open(f->name, f->access);
		if (fd >= 0)
			f->fd = fd;
		f->pub.status = fd >= 0 ? 0 : fd;
	}
	if (f->prof)
		profile_record(*f->prof, prof_op::open, start, f->pub.status);
}

}  // namespace kvo
