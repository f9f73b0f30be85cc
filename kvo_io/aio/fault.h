// Faults that the test double of the library injects, so the programs'
// checks that a working file system never trips can be made to trip. Only
// the fault-hook build (KVO_IO_FAULT_INJECTION) has them, and their switch
// lives in the test-support library; the shipped library compiles every hook
// to false.
#pragma once

#include <cerrno>

// X(id, name, err): name is what KVO_IO_FAULT takes; err is the errno the
// fault fails with when the setting names none ("uring-setup=ENOMEM" names
// one), or 0 for a fault that takes no errno.
#define KVO_IO_FAULTS(X)                                                                                \
	/* the lifecycle calls fail with EIO after they have done their work */                        \
	X(process_init, "process-init", 0)                                                              \
	X(process_start, "process-start", 0)                                                            \
	X(mgr_init, "mgr-init", 0)                                                                      \
	/* a close reports EIO though the descriptor is closed */                                       \
	X(sync_close, "sync-close", 0)                                                                  \
	X(async_close, "async-close", 0)                                                                \
	/* every transfer moves one byte per call, on every backend */                                  \
	X(short_io, "short-io", 0)                                                                      \
	/* the ring: refused at set-up, without writes, refusing submissions, and a kernel short of */  \
	/* room that takes the first entry of several and answers the next submission EAGAIN */        \
	X(uring_setup, "uring-setup", EPERM)                                                            \
	X(uring_no_write, "uring-no-write", 0)                                                          \
	X(uring_submit, "uring-submit", ENOMEM)                                                         \
	X(uring_short_submit, "uring-short-submit", 0)

namespace kvo {

#define KVO_IO_FAULT_ID_(id, name, err) id,
enum class fault_id { KVO_IO_FAULTS(KVO_IO_FAULT_ID_) };
#undef KVO_IO_FAULT_ID_

#if defined(KVO_IO_FAULT_INJECTION) && KVO_IO_FAULT_INJECTION
#define KVO_IO_FAULT_NAME_(id, name, err) name,
inline constexpr const char *kFaultNames[] = {KVO_IO_FAULTS(KVO_IO_FAULT_NAME_)};
#undef KVO_IO_FAULT_NAME_

// True when the fault is switched on.
bool fault(fault_id f);
// The errno the fault is switched on with, its default when the setting
// names none, 0 when it is off.
int fault_errno(fault_id f);
#else
constexpr bool fault(fault_id) { return false; }
constexpr int fault_errno(fault_id) { return 0; }
#endif

}  // namespace kvo

// Notes which backend the loop had an operation carried out on, for the
// tests; the shipped library keeps no such record.
#if defined(KVO_IO_FAULT_INJECTION) && KVO_IO_FAULT_INJECTION
#include "test_hooks.h"
#define KVO_NOTE_RUNNER(op, runner) ::kvo::note_runner((op), ::kvo::op_runner::runner)
#else
#define KVO_NOTE_RUNNER(op, runner) static_cast<void>(op)
#endif
