// Worker-thread backend: blocking POSIX calls on a few threads of the
// process, for kernels or containers without io_uring and for operations the
// ring does not offer.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include "io_op.h"

namespace kvo {

class worker_pool {
public:
	// Finished operations go to done, called on the worker that finished
	// each one.
	explicit worker_pool(op_sink done) : done_(done) {}
	~worker_pool() { stop(); }
	worker_pool(const worker_pool &) = delete;
	worker_pool &operator=(const worker_pool &) = delete;

	// Queues op for the next free worker. False when not even one worker
	// could be started.
	bool submit(io_op *op);
	// Carries out everything queued, then ends and joins the workers.
	void stop();

private:
	static void *work(void *arg);

	// A handful: a local disk gains little from more parallel blocking calls.
	static constexpr int kMaxWorkers = 4;

	op_sink done_;
	std::mutex lock_;
	std::condition_variable cv_;
	op_list queue_;
	int queued_ = 0;
	int idle_ = 0;
	bool stop_ = false;
	pthread_t threads_[kMaxWorkers] = {};
	int nr_threads_ = 0;
};

}  // namespace kvo
