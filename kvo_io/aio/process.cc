// Lifecycle of a process: init, start, terminate, wait.
#include "process.h"
#include "process_loop.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "export.h"
#include "fault.h"

namespace kvo {

namespace {

constexpr uint64_t kProcessMagic = 0x6b766f70726f6331ull;  // "kvoproc1"

void wake(process_state *ps)
{
	uint64_t one = 1;
	// Only fails when the counter would overflow, and then it is set anyway.
	while (::write(ps->wake_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
	}
}

}  // namespace

process_state *process_of(kvo_process *proc)
{
	if (proc == nullptr)
		return nullptr;
	auto *ps = reinterpret_cast<process_state *>(proc);
	return ps->magic == kProcessMagic ? ps : nullptr;
}

namespace {

// The caller holds ps->lock. A push onto a non-empty queue wakes nobody, as an earlier wake
// already covers it: of three operations queued in a row before the loop gets to them, only the
// first writes to the eventfd.
void enqueue(process_state *ps, io_op *op)
{
	bool was_empty = ps->pending.empty();
	ps->pending.push(op);
	// Before start the loop finds the queue on its first pass.
	if (was_empty && ps->ph == process_state::phase::running)
		wake(ps);
}

}  // namespace

int process_accept(process_state *ps, io_op *op)
{
	std::lock_guard<std::mutex> hold(ps->lock);
	// Tested under the same lock that kvo_process_terminate holds to set the flag, so an operation
	// is either queued before the request to stop or refused. One accepted before start waits in
	// pending.
	if (ps->terminate_requested || ps->ph == process_state::phase::ended)
		return -ESHUTDOWN;
	enqueue(ps, op);
	return 0;
}

void process_readmit(process_state *ps, io_op *op)
{
	// No wake: the caller is the process thread, which takes the queue
	// again before it waits.
	std::lock_guard<std::mutex> hold(ps->lock);
	ps->pending.push(op);
}

profile &process_profile(process_state *ps) { return ps->prof; }

// Refuses nothing, even after terminate was requested, unlike process_accept. The wake depends on
// posted alone, so operations sitting in pending do not suppress it.
void process_post(process_state *ps, io_op *op)
{
	std::lock_guard<std::mutex> hold(ps->lock);
	bool was_empty = ps->posted.empty();
	ps->posted.push(op);
	if (was_empty)
		wake(ps);
}

}  // namespace kvo

using kvo::process_state;

extern "C" {

KVO_EXPORT int kvo_process_init(kvo_process *proc)
{
	if (proc == nullptr)
		return -EINVAL;
	if (process_state *old = kvo::process_of(proc)) {
		{
			// The guard's scope ends before the destructor below runs, since that destroys the
			// mutex being held.
			std::lock_guard<std::mutex> hold(old->lock);
			if (old->ph == process_state::phase::running)
				return -EBUSY;
		}
		old->~process_state();
	}
	std::memset(proc, 0, sizeof(*proc));
	process_state *ps = new (proc) process_state();
	ps->magic = kvo::kProcessMagic;
	if (kvo::fault(kvo::fault_id::process_init))
		return -EIO;
	return 0;
}

KVO_EXPORT int kvo_process_start(kvo_process *proc, const char *name)
{
	process_state *ps = kvo::process_of(proc);
	if (ps == nullptr || name == nullptr || name[0] == '\0')
		return -EINVAL;
	if (std::strlen(name) > KVO_PROCESS_NAME_MAX)
		return -ENAMETOOLONG;

	std::lock_guard<std::mutex> hold(ps->lock);
	// An ended process gets this too: it needs kvo_process_init again before another start.
	if (ps->ph != process_state::phase::initialised)
		return -EALREADY;
	int fd = eventfd(0, EFD_CLOEXEC);
	if (fd < 0)
		return -errno;
	ps->rt = kvo::process_runtime_create();
	if (ps->rt == nullptr) {
		::close(fd);
		return -ENOMEM;
	}
	std::strcpy(ps->name, name);
	ps->wake_fd = fd;
	// The process's thread takes no signals: they stay with the program's
	// own threads, whose handlers expect them.
	sigset_t all, old;
	sigfillset(&all);
	// A new thread inherits its creator's mask, so signals are blocked just around the creation,
	// and the caller's own mask is put back whether or not it worked.
	pthread_sigmask(SIG_SETMASK, &all, &old);
	int err = pthread_create(&ps->thread, nullptr, kvo::process_main, ps);
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	// ph is still initialised, so start can be tried again once this is undone.
	if (err != 0) {
		::close(fd);
		ps->wake_fd = -1;
		kvo::process_runtime_destroy(ps->rt);
		ps->rt = nullptr;
		return -err;
	}
	pthread_setname_np(ps->thread, ps->name);
	ps->ph = process_state::phase::running;
	if (kvo::fault(kvo::fault_id::process_start))
		return -EIO;
	return 0;
}

KVO_EXPORT int kvo_process_terminate(kvo_process *proc)
{
	process_state *ps = kvo::process_of(proc);
	if (ps == nullptr)
		return -EINVAL;
	std::lock_guard<std::mutex> hold(ps->lock);
	if (ps->ph == process_state::phase::initialised)
		return -EINVAL;
	// A repeated call changes nothing and returns 0.
	if (!ps->terminate_requested) {
		ps->terminate_requested = true;
		ps->stopping.store(true, std::memory_order_release);
		if (ps->ph == process_state::phase::running)
			kvo::wake(ps);
		// Threads in kvo_process_wait sleep until the flag is set.
		ps->cv.notify_all();
	}
	return 0;
}

KVO_EXPORT int kvo_process_wait(kvo_process *proc)
{
	process_state *ps = kvo::process_of(proc);
	if (ps == nullptr)
		return -EINVAL;
	std::unique_lock<std::mutex> hold(ps->lock);
	if (ps->ph == process_state::phase::initialised)
		return -EINVAL;
	if (ps->ph == process_state::phase::ended)
		return 0;
	if (pthread_equal(ps->thread, pthread_self()))
		return -EDEADLK;
	ps->cv.wait(hold, [ps] { return ps->terminate_requested; });
	// A thread can be joined only once. Of three waiters, the first claims the join and the other
	// two sleep until it has set ended.
	if (ps->join_claimed) {
		ps->cv.wait(hold, [ps] { return ps->ph == process_state::phase::ended; });
		return 0;
	}
	ps->join_claimed = true;
	pthread_t thread = ps->thread;
	// Joining with the lock held could deadlock: the process thread takes it too, for instance in
	// process_readmit.
	hold.unlock();
	pthread_join(thread, nullptr);
	hold.lock();
	ps->ph = process_state::phase::ended;
	ps->cv.notify_all();
	return 0;
}

}  // extern "C"
