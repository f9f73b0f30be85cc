// The blocking calls under both local managers, not a backend of its own:
// the synchronous manager makes them on the caller's thread, the worker-thread
// backend on its workers, the process loop inline when no backend is left, and
// both managers open files through them.
#pragma once

#include "io_op.h"

namespace kvo {

// Opens name with access (O_RDONLY, O_WRONLY or O_RDWR), creating it when
// absent; returns the descriptor or a negated errno.
int blocking_open(const char *name, int access);

// Carries out what is left of op (from op->moved on) with blocking calls and
// sets op->result. Writes finish short transfers, reads stop at end of file,
// and interrupted calls are retried, except close, which never is.
void blocking_run(io_op *op);

}  // namespace kvo
