// What the asynchronous manager shows of its records: only, in the fault-hook
// build, where its operations ran, for the tests.
#pragma once

#include <kvo_file.h>

#include "io_op.h"

namespace kvo {

#if defined(KVO_IO_FAULT_INJECTION) && KVO_IO_FAULT_INJECTION
// Where the loop had the last operation of req, or file's own sync or close,
// carried out.
op_runner last_runner(kvo_file_req *req);
op_runner last_runner(kvo_file *file);
#endif

}  // namespace kvo
