// File and request objects shared by the synchronous and the asynchronous
// local managers.
#pragma once

#include <kvo_file.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "io_op.h"
#include "profiler.h"

namespace kvo {

struct process_state;

struct file_obj {
	kvo_file pub;  // first: callers hold &pub
	kvo_file_io io;
	process_state *proc = nullptr;  // null for the synchronous manager
	profile *prof = nullptr;        // where its operations are counted
	int access = 0;
	int fd = -1;
	// The caller's handle plus one per live request: requests reach the
	// file through it, so it outlives them whatever order they are freed in.
	std::atomic<int> refs{1};
	// Asynchronous manager: kOneOutstanding per accepted operation not yet
	// finished, plus kReleased once free_file has run; whoever sees both
	// sides end closes the descriptor and drops the caller's reference, and
	// marks kGone so it happens once.
	std::atomic<unsigned> outstanding{0};
	// Process thread only: requests routed to a backend and not yet back,
	// and a close waiting for them so no request ever meets a reused
	// descriptor.
	int routed_reqs = 0;
	io_op *parked_close = nullptr;
	std::atomic<bool> file_op_busy{false};
	io_op file_op;  // the file's own sync or close
	char *name = nullptr;  // copy, stored right after the object
};

constexpr unsigned kReleased = 1;
constexpr unsigned kGone = 2;
constexpr unsigned kOneOutstanding = 4;

struct req_obj {
	kvo_file_req pub;  // first
	file_obj *file = nullptr;
	std::atomic<bool> busy{false};
	io_op op;
};

inline file_obj *file_of(kvo_file *f) { return reinterpret_cast<file_obj *>(f); }
inline req_obj *req_of(kvo_file_req *r) { return reinterpret_cast<req_obj *>(r); }
inline file_obj *file_of_io(kvo_file_io *io)
{
	return reinterpret_cast<file_obj *>(reinterpret_cast<char *>(io) - offsetof(file_obj, io));
}

// The profiler's counter for an operation kind.
inline prof_op prof_kind(op_kind k)
{
	switch (k) {
	case op_kind::read:
		return prof_op::read;
	case op_kind::write:
		return prof_op::write;
	case op_kind::sync:
		return prof_op::sync;
	case op_kind::close:
		break;
	}
	return prof_op::close;
}

// A new file object for a copy of name with the given tables; null when
// memory runs out.
file_obj *file_create(kvo_file_mgr *mgr, const kvo_file_io &io_table, const char *name, int access);

// Drops one reference; the last one frees the object.
void file_unref(file_obj *f);

// Slot 0 and slot 6 of every file's request interface.
kvo_file_req *file_new_req(kvo_file_io *io);
void file_free_req(kvo_file_req *req);

// Counts one accepted operation of f as finished; false when the caller has
// given the file up, so its done must not be called.
bool file_op_finished(file_obj *f);

// Slot 5 of both managers: gives the caller's handle up; the descriptor is
// closed and the object freed once nothing is in flight or refers to it.
void file_free(kvo_file *file);

// Opens f (creating it) for its access mode and counts the open; shared by
// both managers since open always completes before it returns.
void file_open_now(file_obj *f);

// -EINVAL for a transfer neither manager carries out: a null buffer with a
// non-zero size, more bytes than status can count, or an end past the
// largest file offset (even for zero bytes, which never reach the kernel to
// be refused there); otherwise 0. Inline: every transfer passes here.
inline int transfer_refusal(const void *buf, size_t size, uint64_t offset)
{
	if (size > INT_MAX || (buf == nullptr && size != 0) || offset > static_cast<uint64_t>(INT64_MAX) - size)
		return -EINVAL;
	return 0;
}

}  // namespace kvo
