/*
 * Runs blocking operations on threads started on demand. submit queues an operation and may add a
 * thread; work takes operations off and hands each to done_. lock_ guards the queue and counters.
 */
#include "backend_threads.h"

#include <signal.h>

#include "blocking_calls.h"

namespace kvo {

bool worker_pool::submit(io_op *op)
{
	std::lock_guard<std::mutex> hold(lock_);
	// With one worker idle and one operation already queued, 1 + 1 > 1 starts another.
	if (queued_ + 1 > idle_ && nr_threads_ < kMaxWorkers) {
		// The new thread inherits this full mask, keeping signal handlers off workers.
		sigset_t all, old;
		sigfillset(&all);
		pthread_sigmask(SIG_SETMASK, &all, &old);
		if (pthread_create(&threads_[nr_threads_], nullptr, work, this) == 0)
			nr_threads_++;
		pthread_sigmask(SIG_SETMASK, &old, nullptr);
	}
	if (nr_threads_ == 0)
		return false;
	queue_.push(op);
	queued_++;
	cv_.notify_one();
	return true;
}

void *worker_pool::work(void *arg)
{
	auto *self = static_cast<worker_pool *>(arg);
	std::unique_lock<std::mutex> hold(self->lock_);
	for (;;) {
		while (self->queue_.empty() && !self->stop_) {
			self->idle_++;
			self->cv_.wait(hold);
			self->idle_--;
		}
		io_op *op = self->queue_.pop();
		if (op == nullptr)
			return nullptr;  // stopping and nothing left
		self->queued_--;
		hold.unlock();
		blocking_run(op);
		self->done_(op);
		hold.lock();
	}
}

void worker_pool::stop()
{
	int n;
	{
		std::lock_guard<std::mutex> hold(lock_);
		stop_ = true;
		n = nr_threads_;
		// A repeated stop then joins nothing.
		nr_threads_ = 0;
		cv_.notify_all();
	}
	// Joined without lock_, which exiting workers still need.
	for (int i = 0; i < n; i++)
		pthread_join(threads_[i], nullptr);
}

}  // namespace kvo
