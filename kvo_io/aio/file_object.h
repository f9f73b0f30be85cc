// File and request objects shared by the synchronous and the asynchronous
// local managers.
#pragma once

#include <kvo_file.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "io_op.h"
#include "profiler.h"

namespace kvo {

// What both managers keep of a file. A manager that needs more keeps a record
// whose first member is this one.
struct file_obj {
	kvo_file pub;  // first: callers hold &pub
	kvo_file_io io;
	profile *prof = nullptr;  // where its operations are counted
	int access = 0;
	int fd = -1;
	// The caller's handle plus one per live request: requests reach the
	// file through it, so it outlives them whatever order they are freed in.
	std::atomic<int> refs{1};
	char *name = nullptr;  // copy, stored right after the record
};

struct req_obj {
	kvo_file_req pub;  // first
	file_obj *file = nullptr;
	// Asynchronous manager: an operation in flight, which it is, and whether
	// it counts among its file's requests routed to a backend.
	std::atomic<bool> busy{false};
	bool routed = false;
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

// Fills in the file_obj at the head of a new record with the given tables
// and name_copy, the copy of its name.
void file_init(file_obj *f, kvo_file_mgr *mgr, const kvo_file_io &io_table, char *name_copy, int access);

// A new Record (file_obj, or a manager's record that starts with one) for a
// copy of name, which is stored right after it; null when memory runs out.
template <typename Record>
Record *file_create(kvo_file_mgr *mgr, const kvo_file_io &io_table, const char *name, int access)
{
	// file_unref frees the record through its file_obj, without its type.
	static_assert(std::is_standard_layout_v<Record> && std::is_trivially_destructible_v<Record>);
	size_t len = std::strlen(name);
	void *mem = ::operator new(sizeof(Record) + len + 1, std::nothrow);
	if (mem == nullptr)
		return nullptr;
	Record *r = new (mem) Record();
	char *name_copy = reinterpret_cast<char *>(r + 1);
	std::memcpy(name_copy, name, len + 1);
	file_init(reinterpret_cast<file_obj *>(r), mgr, io_table, name_copy, access);
	return r;
}

// Drops one reference; the last one frees the record.
void file_unref(file_obj *f);

// Closes f's descriptor, if it is open, and drops the caller's reference:
// the end of a file the caller has given up and nothing is in flight on.
void file_release(file_obj *f);

// Slot 0 and slot 6 of every file's request interface.
kvo_file_req *file_new_req(kvo_file_io *io);
void file_free_req(kvo_file_req *req);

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
