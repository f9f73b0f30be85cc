// One file operation as it travels from the caller through a backend to its
// completion on the owning process's thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvo {

enum class op_kind : uint8_t { read, write, sync, close };
// How many kinds there are: close is the last.
constexpr size_t kOpKinds = static_cast<size_t>(op_kind::close) + 1;

struct io_op;

// What prepare decided: carry the operation out, deliver the result it
// already has, or forget it: its owner keeps it and hands it to the process
// again later (process_readmit), the way it came in.
enum class op_route { go, finished, held };

// How the owner of an operation takes part in its journey; both run on the
// process thread.
struct io_op_hooks {
	// Just before the operation is routed: sets fd, or sets result.
	op_route (*prepare)(io_op *op);
	// Publishes the result to the caller's object and, when deliver is true,
	// calls its done. Nothing may touch op after done has been called.
	void (*finish)(io_op *op, bool deliver);
};

struct io_op {
	io_op *next = nullptr;
	const io_op_hooks *hooks = nullptr;
	op_kind kind = op_kind::write;
	int fd = -1;
	char *buf = nullptr;
	size_t size = 0;
	uint64_t offset = 0;
	size_t moved = 0;  // bytes transferred so far
	int result = 0;    // final outcome: bytes transferred or a negated errno
	uint64_t prof_start = 0;
};

// Where a backend reports each operation it has finished (result final): a
// function and the context the loop gave the backend with it. The backend
// calls it once per operation, from the thread that finished it, and never
// touches the operation again.
struct op_sink {
	void (*fn)(void *ctx, io_op *op) = nullptr;
	void *ctx = nullptr;

	void operator()(io_op *op) const { fn(ctx, op); }
};

// A FIFO of operations linked through io_op::next.
struct op_list {
	io_op *head = nullptr;
	io_op *tail = nullptr;

	bool empty() const { return head == nullptr; }
	void push(io_op *op)
	{
		op->next = nullptr;
		if (tail)
			tail->next = op;
		else
			head = op;
		tail = op;
	}
	io_op *pop()
	{
		io_op *op = head;
		if (op) {
			head = op->next;
			if (!head)
				tail = nullptr;
			op->next = nullptr;
		}
		return op;
	}
	void append(op_list &other)
	{
		if (other.empty())
			return;
		if (tail)
			tail->next = other.head;
		else
			head = other.head;
		tail = other.tail;
		other.head = other.tail = nullptr;
	}
	void push_front(io_op *op)
	{
		op->next = head;
		head = op;
		if (!tail)
			tail = op;
	}
};

}  // namespace kvo
