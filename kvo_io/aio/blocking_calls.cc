#include "blocking_calls.h"

#include "fault.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kvo {

int blocking_open(const char *name, int access)
{
	// Never O_TRUNC: a file that exists keeps its contents and its length.
	for (;;) {
		int fd = ::open(name, access | O_CREAT | O_CLOEXEC, 0666);
		if (fd >= 0)
			return fd;
		if (errno != EINTR)
			return -errno;
	}
}

namespace {

void transfer(io_op *op)
{
	bool writing = op->kind == op_kind::write;
	while (op->moved < op->size) {
		size_t left = fault(fault_id::short_io) ? 1 : op->size - op->moved;
		off_t at = static_cast<off_t>(op->offset + op->moved);
		ssize_t n = writing ? ::pwrite(op->fd, op->buf + op->moved, left, at)
				    : ::pread(op->fd, op->buf + op->moved, left, at);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			op->result = -errno;
			return;
		}
		if (n == 0) {
			if (!writing)
				break;  // end of file
			// A write that moves nothing would loop for ever.
			op->result = -EIO;
			return;
		}
		op->moved += static_cast<size_t>(n);
	}
	op->result = static_cast<int>(op->moved);
}

}  // namespace

void blocking_run(io_op *op)
{
	switch (op->kind) {
	case op_kind::read:
	case op_kind::write:
		transfer(op);
		return;
	case op_kind::sync:
		while (::fsync(op->fd) != 0) {
			if (errno != EINTR) {
				op->result = -errno;
				return;
			}
		}
		op->result = 0;
		return;
	case op_kind::close:
		// Linux releases the descriptor even when close fails, so a retry
		// could close a descriptor that another thread has just received.
		op->result = ::close(op->fd) == 0 ? 0 : -errno;
		return;
	}
}

}  // namespace kvo
