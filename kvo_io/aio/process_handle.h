// What a file manager sees of the process it is bound to: a handle to look
// up, hand operations to and count them against. The process's lock, queues
// and loop stay in process.h, for the process's own files.
#pragma once

#include <kvo_process.h>

#include "io_op.h"
#include "profiler.h"

namespace kvo {

// Opaque outside the process's own files.
struct process_state;

// The state in proc, or null when proc was never initialised.
process_state *process_of(kvo_process *proc);

// Takes op into the process's queue from any thread. -ESHUTDOWN once the
// process has been told to terminate.
int process_accept(process_state *ps, io_op *op);

// Takes op back into the queue, from the process thread, when its owner
// held it at prepare: it was accepted once, so it is never refused, not even
// while the process ends.
void process_readmit(process_state *ps, io_op *op);

// Where the operations of the process's files are counted; lives as long as
// the process's storage.
profile &process_profile(process_state *ps);

}  // namespace kvo
