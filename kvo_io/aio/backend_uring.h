// io_uring backend of the asynchronous manager: one small ring per process,
// created on first use, reaped only on the process thread.
#pragma once

#include "io_op.h"

namespace kvo {

class uring_backend;

// The ring's outcome is reported once per program, naming the errno, the
// first time a process cannot have one; then says what happens instead.
void uring_log_unavailable(const char *process, const char *what, int err, const char *instead);

#if defined(KVO_HAVE_LIBURING) && KVO_HAVE_LIBURING
constexpr bool kHaveUring = true;
#else
constexpr bool kHaveUring = false;
#endif

// Creates a ring for the named process whose completions signal wake_fd and
// whose finished operations go to done, called from uring_pump and
// uring_drain while they reap, so done must not use the ring; 0 or a negated
// errno, with *what naming the call that failed.
int uring_create(uring_backend **out, const char *process, int wake_fd, op_sink done, const char **what);
void uring_destroy(uring_backend *ring);

// Whether the kernel's ring offers this kind of operation.
bool uring_supports(const uring_backend *ring, op_kind kind);
// Whether the ring still takes new operations (it stops after a failed
// submission it cannot recover from).
bool uring_usable(const uring_backend *ring);

// Queues op for the next pump.
void uring_add(uring_backend *ring, io_op *op);

// Submits what is queued and reports what has finished to the ring's sink,
// without blocking. Operations the ring could not take come back in
// refused, for another backend.
void uring_pump(uring_backend *ring, op_list &refused);

// Like uring_pump, but blocks until nothing is left in the ring.
void uring_drain(uring_backend *ring, op_list &refused);

}  // namespace kvo
