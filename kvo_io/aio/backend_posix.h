// The POSIX calls behind both local managers and the worker-thread backend.
#pragma once

#include "io_op.h"

namespace kvo {

// Opens name with access (O_RDONLY, O_WRONLY or O_RDWR), creating it when
// absent; returns the descriptor or a negated errno.
int posix_open(const char *name, int access);

// Carries out what is left of op (from op->moved on) with blocking calls and
// sets op->result. Writes finish short transfers, reads stop at end of file,
// and interrupted calls are retried, except close, which never is.
void posix_run(io_op *op);

}  // namespace kvo
