// What the fault-hook build keeps for the tests besides its faults: which
// backend ran each operation, so a test can check that each backend really
// ran what it was chosen for. The shipped library has none of it.
#pragma once

#if !(defined(KVO_IO_FAULT_INJECTION) && KVO_IO_FAULT_INJECTION)
#error "test_hooks.h belongs to the fault-hook build alone"
#endif

#include <kvo_file.h>

#include <cstdint>

#include "io_op.h"

namespace kvo {

// Where the loop had an operation carried out; none until it reaches a
// backend.
enum class op_runner : uint8_t { none, ring, threads, process };

// Records r as where op runs now; an operation starting afresh records none.
void note_runner(const io_op *op, op_runner r);
op_runner runner_of(const io_op *op);

// Where the loop had the last operation of req, or file's own sync or close,
// carried out; for the asynchronous manager's requests and files.
op_runner last_runner(kvo_file_req *req);
op_runner last_runner(kvo_file *file);

}  // namespace kvo
