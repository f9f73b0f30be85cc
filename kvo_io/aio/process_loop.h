// The loop of a process as its lifecycle sees it: the thread body, and the
// state only a running process needs, which holds the backends and the
// backend choice. Only the process (process.cc) and the loop include this.
#pragma once

#include "process.h"

namespace kvo {

// Made at start, where it reads KVO_IO_BACKEND; null when memory runs out.
process_runtime *process_runtime_create();
void process_runtime_destroy(process_runtime *rt);

// The thread body: delivers until terminate, then carries out what is still
// accepted without delivering it, and releases the runtime.
void *process_main(void *arg);

}  // namespace kvo
