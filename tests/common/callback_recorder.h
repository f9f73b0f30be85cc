// Records the completion callbacks of the library's asynchronous file
// operations for one test: which object each done was for, its status then,
// the thread that delivered it, and whether two deliveries ever overlapped.
// The library calls done on a process thread; the test reads the record
// after kvo_process_wait, which orders the two.
#pragma once

#include <kvo_file.h>
#include <kvo_process.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kvo_test {

class callback_recorder {
public:
	struct call {
		const void *object;  // the kvo_file or kvo_file_req done was called for
		int status;          // its status when done was called
		std::string thread;  // name of the thread that called done
		bool on_recorder_thread;  // called on the thread that made the recorder
	};

	// Runs on the delivering thread after each call is recorded, with the
	// call's index (0 for the first): where a test closes, starts the next
	// operation or terminates the process.
	std::function<void(size_t index, const call &c)> then;

	// The recorder that file_done and req_done record into, until it goes.
	callback_recorder() : owner_(pthread_self()) { live() = this; }
	~callback_recorder() { live() = nullptr; }
	callback_recorder(const callback_recorder &) = delete;
	callback_recorder &operator=(const callback_recorder &) = delete;

	// The done functions to put in kvo_file::done and kvo_file_req::done.
	static void file_done(kvo_file *f) { live()->record(f, f->status); }
	static void req_done(kvo_file_req *q) { live()->record(q, q->status); }

	// Terminates proc from the n-th call, so that n dones end the process.
	void end_after(size_t n, kvo_process *proc)
	{
		then = [n, proc](size_t i, const call &) {
			if (i + 1 == n)
				kvo_process_terminate(proc);
		};
	}

	const std::vector<call> &calls() const { return calls_; }

	// Number of dones for object.
	size_t count(const void *object) const
	{
		size_t n = 0;
		for (const call &c : calls_)
			n += c.object == object;
		return n;
	}

	// The status the last done for object saw; kNever when none came.
	static constexpr int kNever = 1;
	int status(const void *object) const
	{
		for (auto c = calls_.rbegin(); c != calls_.rend(); ++c)
			if (c->object == object)
				return c->status;
		return kNever;
	}

	// Times done was entered while another was still running.
	int overlaps() const { return overlaps_; }

private:
	static callback_recorder *&live()
	{
		static callback_recorder *r = nullptr;
		return r;
	}

	void record(const void *object, int status)
	{
		if (inside_.fetch_add(1) != 0)
			overlaps_++;
		char name[16] = {};
		pthread_getname_np(pthread_self(), name, sizeof(name));
		calls_.push_back({object, status, name, pthread_equal(pthread_self(), owner_) != 0});
		inside_.fetch_sub(1);
		if (then)
			then(calls_.size() - 1, calls_.back());
	}

	pthread_t owner_;
	std::vector<call> calls_;
	std::atomic<int> inside_{0};
	int overlaps_ = 0;
};

}  // namespace kvo_test
