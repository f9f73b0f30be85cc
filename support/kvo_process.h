/* Event-processing processes of libkvo_io.
 *
 * A process runs an event loop on a thread of its own, named after the
 * process, and delivers the completions of the asynchronous operations bound
 * to it on that thread, one at a time. Results: 0 for success, a negative
 * errno value for failure.
 */
#ifndef KVO_PROCESS_H
#define KVO_PROCESS_H

#include <stdint.h>

#include "kvo_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Room for one process; the caller provides the storage (a global will do),
 * the library owns its contents between kvo_process_init and the end of
 * kvo_process_wait. */
typedef struct kvo_process {
	uint64_t opaque[64];
} kvo_process;

/* Longest process name, as the thread carries it. */
#define KVO_PROCESS_NAME_MAX 15

/* Prepares proc; allocates nothing that outlives a later failed start.
 * -EINVAL for a null proc, -EBUSY while proc runs. Every function below
 * refuses a null proc with -EINVAL. */
int kvo_process_init(kvo_process *proc);

/* Starts proc's thread under name (copied). -EALREADY when started before,
 * -EINVAL when not initialised or name is null or empty, -ENAMETOOLONG past
 * KVO_PROCESS_NAME_MAX. */
int kvo_process_start(kvo_process *proc, const char *name);

/* Blocks until kvo_process_terminate has been called for proc (at once if it
 * already was), then waits for the thread to end and releases everything the
 * process holds. -EINVAL when proc was never started; -EDEADLK when called
 * from proc's own thread. */
int kvo_process_wait(kvo_process *proc);

/* Asks proc to end once the completion being delivered returns; callable from
 * a completion callback and from any thread. Operations already accepted are
 * still carried out and their status set, but no further done is called.
 * -EINVAL when never started. */
int kvo_process_terminate(kvo_process *proc);

KVO_STATIC_ASSERT(sizeof(kvo_process) == 512, "kvo_process storage");

#ifdef __cplusplus
}
#endif

#endif /* KVO_PROCESS_H */
