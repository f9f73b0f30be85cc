// The library's processes and local file managers on their own, under both
// backends of the asynchronous manager.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "aio/backend_threads.h"
#include "io_harness.h"

using io_test::ProcessTest;
using kvo_test::read_file;
using kvo_test::scratch_dir;

namespace {

using io_test::callback_recorder;
using io_test::ran_on;

constexpr size_t kBlock = 4096;

std::string block_pattern(size_t i) { return std::string(kBlock, static_cast<char>('a' + i % 26)); }

// Requests writing one block each to one file, their dones recorded.
class Requests : public ProcessTest {
protected:
	// n requests, request i writing block i.
	void make(size_t n)
	{
		for (size_t i = 0; i < n; i++) {
			kvo_file_req *q = file_->io->new_req(file_->io);
			ASSERT_NE(q, nullptr);
			q->done = callback_recorder::req_done;
			reqs_.push_back(q);
			data_.push_back(block_pattern(i));
		}
	}
	int write(size_t i) { return file_->io->write(reqs_[i], data_[i].data(), kBlock, i * kBlock); }
	void write_all(size_t n)
	{
		make(n);
		for (size_t i = 0; i < n; i++)
			ASSERT_EQ(write(i), 0);
	}
	// Once n request dones have come, closes the file from the last of them;
	// the close's done frees the file and ends the process.
	void close_after(size_t n)
	{
		rec_.then = [this, n](size_t i, const callback_recorder::call &c) {
			if (c.object == file_) {
				file_->mgr->free_file(file_);
				kvo_process_terminate(&proc_);
			} else if (i + 1 == n) {
				file_->done = callback_recorder::file_done;
				file_->mgr->close(file_);
			}
		};
	}
	void free_reqs()
	{
		for (kvo_file_req *q : reqs_)
			q->io->free_req(q);
		reqs_.clear();
	}
	std::string expected_file() const
	{
		std::string all;
		for (const std::string &d : data_)
			all += d;
		return all;
	}
	std::vector<int> statuses() const
	{
		std::vector<int> s;
		for (kvo_file_req *q : reqs_)
			s.push_back(rec_.status(q));
		return s;
	}
	std::vector<size_t> done_counts() const
	{
		std::vector<size_t> n;
		for (kvo_file_req *q : reqs_)
			n.push_back(rec_.count(q));
		return n;
	}

	callback_recorder rec_;
	kvo_file *file_ = nullptr;
	std::vector<kvo_file_req *> reqs_;
	std::vector<std::string> data_;
};

TEST_P(Requests, ManyInFlightCompleteOnceEachOneAtATimeOnTheProcessThread)
{
	scratch_dir dir;
	const std::string path = dir / "many";
	begin();
	file_ = open_file(path);
	const size_t n = 512;
	close_after(n);
	write_all(n);
	ASSERT_EQ(kvo_process_wait(&proc_), 0);
	EXPECT_EQ(done_counts(), std::vector<size_t>(n, 1));
	EXPECT_EQ(statuses(), std::vector<int>(n, static_cast<int>(kBlock)));
	EXPECT_EQ(rec_.overlaps(), 0);
	for (const callback_recorder::call &c : rec_.calls()) {
		EXPECT_FALSE(c.on_recorder_thread);
		EXPECT_EQ(c.thread, "io-test");
	}
	EXPECT_EQ(rec_.count(file_), 1u);
	EXPECT_EQ(rec_.status(file_), 0);
	EXPECT_EQ(read_file(path), expected_file());
	for (kvo_file_req *q : reqs_)
		EXPECT_EQ(ran_on(q), runner());
	free_reqs();
}

TEST_P(Requests, CloseWaitsForTheRequestsBeforeIt)
{
	scratch_dir dir;
	const std::string path = dir / "close_after";
	begin();
	file_ = open_file(path);
	// The process is running: what its thread reads must be in place before
	// the first write can complete.
	file_->done = callback_recorder::file_done;
	rec_.then = [this](size_t, const callback_recorder::call &c) {
		if (c.object == file_)
			kvo_process_terminate(&proc_);
	};
	const size_t n = 64;
	write_all(n);
	ASSERT_EQ(file_->mgr->close(file_), 0);
	ASSERT_EQ(kvo_process_wait(&proc_), 0);
	EXPECT_EQ(statuses(), std::vector<int>(n, static_cast<int>(kBlock))) << "no request may meet a closed file";
	ASSERT_EQ(rec_.calls().size(), n + 1);
	EXPECT_EQ(rec_.calls().back().object, file_);
	EXPECT_EQ(rec_.status(file_), 0);
	EXPECT_EQ(ran_on(file_), runner());
	EXPECT_EQ(read_file(path), expected_file());
	free_reqs();
	file_->mgr->free_file(file_);
}

TEST_P(Requests, AcceptedBeforeStartRunAfterStart)
{
	scratch_dir dir;
	const std::string path = dir / "before_start";
	begin(KVO_FILE_READ_WRITE, false);
	file_ = open_file(path);
	close_after(2);
	make(2);
	ASSERT_EQ(write(0), 0);
	ASSERT_EQ(write(1), 0);
	ASSERT_EQ(kvo_process_start(&proc_, "io-test"), 0);
	ASSERT_EQ(kvo_process_wait(&proc_), 0);
	EXPECT_EQ(done_counts(), std::vector<size_t>(2, 1));
	EXPECT_EQ(read_file(path), expected_file());
	free_reqs();
}

TEST_P(Requests, TerminateFromACallbackEndsDeliveriesButKeepsTheWrites)
{
	scratch_dir dir;
	const std::string path = dir / "terminate";
	// All accepted before the first completion can end the process.
	begin(KVO_FILE_READ_WRITE, false);
	file_ = open_file(path);
	int wait_in_callback = 1;
	rec_.then = [&](size_t, const callback_recorder::call &) {
		wait_in_callback = kvo_process_wait(&proc_);
		kvo_process_terminate(&proc_);
	};
	const size_t n = 32;
	write_all(n);
	ASSERT_EQ(kvo_process_start(&proc_, "io-test"), 0);
	ASSERT_EQ(kvo_process_wait(&proc_), 0);
	EXPECT_EQ(rec_.calls().size(), 1u);
	EXPECT_EQ(wait_in_callback, -EDEADLK);
	// Every accepted write was carried out and its status is final.
	for (kvo_file_req *q : reqs_)
		EXPECT_EQ(q->status, static_cast<int>(kBlock));
	EXPECT_EQ(read_file(path), expected_file());
	// After the end nothing is accepted, and status says so.
	EXPECT_EQ(write(0), -ESHUTDOWN);
	EXPECT_EQ(reqs_[0]->status, -ESHUTDOWN);
	EXPECT_EQ(rec_.calls().size(), 1u);
	free_reqs();
	file_->mgr->free_file(file_);
}

TEST_P(Requests, FreeingTheFileWhileAWriteIsInFlightKeepsTheWrite)
{
	scratch_dir dir;
	const std::string path = dir / "free_early";
	begin();
	file_ = open_file(path);
	rec_.end_after(1, &proc_);
	make(1);
	ASSERT_EQ(write(0), 0);
	file_->mgr->free_file(file_);
	ASSERT_EQ(kvo_process_wait(&proc_), 0);
	EXPECT_EQ(rec_.status(reqs_[0]), static_cast<int>(kBlock));
	EXPECT_EQ(read_file(path), expected_file());
	free_reqs();  // the last reference to the file goes with it
}

INSTANTIATE_TEST_SUITE_P(Backends, Requests, ::testing::Values("uring", "threads"));

// One asynchronous operation whose outcome must arrive through done, once.
enum class op { write, read, sync, close };
struct completion_row {
	const char *name;
	int access;
	const char *file;     // null: a temporary file
	const char *content;  // what the temporary file holds first
	bool open;
	op what;
	size_t size;
	uint64_t offset;
	int status;
	const char *data;    // read: what lands in the buffer
	bool reaches_backend;  // false: finished before any backend saw it
};

const completion_row kCompletions[] = {
	{"write_unopened", KVO_FILE_READ_WRITE, nullptr, "", false, op::write, 5, 0, -EBADF, nullptr, false},
	{"write_dev_full", KVO_FILE_READ_WRITE, "/dev/full", "", true, op::write, 5, 0, -ENOSPC, nullptr, true},
	{"read_write_only", KVO_FILE_WRITE, nullptr, "", true, op::read, 5, 0, -EBADF, nullptr, true},
	{"write_read_only", KVO_FILE_READ, nullptr, "x", true, op::write, 5, 0, -EBADF, nullptr, true},
	{"write_too_large", KVO_FILE_READ_WRITE, nullptr, "", true, op::write, size_t(INT_MAX) + 1, 0, -EINVAL,
	 nullptr, false},
	{"close_unopened", KVO_FILE_READ_WRITE, nullptr, "", false, op::close, 0, 0, -EBADF, nullptr, false},
	{"sync_unopened", KVO_FILE_READ_WRITE, nullptr, "", false, op::sync, 0, 0, -EBADF, nullptr, false},
	{"sync_open", KVO_FILE_READ_WRITE, nullptr, "", true, op::sync, 0, 0, 0, nullptr, true},
	{"read_past_end", KVO_FILE_READ_WRITE, nullptr, "", true, op::read, 5, 0, 0, "", true},
	{"read_stops_at_end", KVO_FILE_READ, nullptr, "0123456789", true, op::read, 100, 4, 6, "456789", true},
};

class Completions : public ProcessTest {};

TEST_P(Completions, ArriveThroughDoneOnceWithTheirStatus)
{
	for (const completion_row &row : kCompletions) {
		SCOPED_TRACE(std::string(row.name) + " on " + GetParam());
		scratch_dir dir;
		const std::string tmp = dir / row.name;
		std::ofstream(tmp.c_str()) << row.content;
		callback_recorder rec;
		rec.end_after(1, &proc_);
		begin(row.access);
		kvo_file *f = mgr_.new_file(&mgr_, row.file ? row.file : tmp.c_str());
		if (row.open) {
			ASSERT_EQ(mgr_.open(f), 0);
		}
		kvo_file_req *q = f->io->new_req(f->io);
		q->done = callback_recorder::req_done;
		f->done = callback_recorder::file_done;
		char buf[101] = {};
		switch (row.what) {
		case op::write:
			EXPECT_EQ(f->io->write(q, "abcde", row.size, row.offset), 0);
			break;
		case op::read:
			EXPECT_EQ(f->io->read(q, buf, row.size, row.offset), 0);
			break;
		case op::sync:
			EXPECT_EQ(mgr_.sync(f), 0);
			break;
		case op::close:
			EXPECT_EQ(mgr_.close(f), 0);
			break;
		}
		ASSERT_EQ(kvo_process_wait(&proc_), 0);
		const void *object = row.what == op::write || row.what == op::read ? static_cast<const void *>(q) : f;
		ASSERT_EQ(rec.calls().size(), 1u);
		EXPECT_EQ(rec.calls()[0].object, object);
		EXPECT_EQ(rec.calls()[0].status, row.status);
		if (row.data) {
			EXPECT_STREQ(buf, row.data);
		}
		std::string where = object == q ? ran_on(q) : ran_on(f);
		EXPECT_EQ(where, row.reaches_backend ? runner() : "none");
		q->io->free_req(q);
		mgr_.free_file(f);
	}
}

INSTANTIATE_TEST_SUITE_P(Backends, Completions, ::testing::Values("uring", "threads"));

// CPU ticks the named thread of this program has used.
long thread_ticks(const char *name)
{
	DIR *d = opendir("/proc/self/task");
	long ticks = -1;
	while (dirent *e = d ? readdir(d) : nullptr) {
		std::string task = std::string("/proc/self/task/") + e->d_name;
		std::string comm;
		std::getline(std::ifstream(task + "/comm"), comm);
		if (comm != name)
			continue;
		std::string stat;
		std::getline(std::ifstream(task + "/stat"), stat);
		std::istringstream fields(stat.substr(stat.rfind(')') + 2));
		std::string skip;
		long utime = 0, stime = 0;
		for (int i = 3; i < 14; i++)
			fields >> skip;
		fields >> utime >> stime;
		ticks = utime + stime;
	}
	if (d)
		closedir(d);
	return ticks;
}

int open_descriptors()
{
	int n = 0;
	if (DIR *d = opendir("/proc/self/fd")) {
		while (readdir(d))
			n++;
		closedir(d);
	}
	return n;
}

// A close that waits for the requests before it comes back to the process
// when the last of them ends; after terminate, too, so the descriptor is
// closed although the process accepts nothing new by then.
TEST_P(Requests, CloseHeldForItsRequestsIsCarriedOutAfterTerminate)
{
	scratch_dir dir;
	const std::string path = dir / "held_close";
	int descriptors = open_descriptors();
	// All accepted before the first completion can end the process.
	begin(KVO_FILE_READ_WRITE, false);
	file_ = open_file(path);
	rec_.end_after(1, &proc_);
	write_all(32);
	file_->done = callback_recorder::file_done;
	ASSERT_EQ(file_->mgr->close(file_), 0);
	ASSERT_EQ(kvo_process_start(&proc_, "io-test"), 0);
	ASSERT_EQ(kvo_process_wait(&proc_), 0);
	EXPECT_EQ(rec_.calls().size(), 1u);
	for (kvo_file_req *q : reqs_)
		EXPECT_EQ(q->status, static_cast<int>(kBlock));
	EXPECT_EQ(file_->status, 0);
	EXPECT_EQ(open_descriptors(), descriptors) << "the file's descriptor stayed open";
	EXPECT_EQ(read_file(path), expected_file());
	free_reqs();
	file_->mgr->free_file(file_);
}

class Lifecycle : public ProcessTest {};

TEST_P(Lifecycle, IdleProcessSleepsAndEndsFromAnotherThread)
{
	scratch_dir dir;
	const std::string path = dir / "idle";
	int descriptors = open_descriptors();
	begin();
	kvo_file *f = open_file(path);
	// Something to carry out, so the backend is set up before idling.
	ASSERT_EQ(mgr_.sync(f), 0);
	long before = thread_ticks("io-test");
	ASSERT_GE(before, 0) << "the process thread carries the process's name";
	usleep(300 * 1000);
	long after = thread_ticks("io-test");
	// A loop that polls would burn the whole 30 ticks.
	EXPECT_LE(after - before, 3);
	std::thread other([this] { EXPECT_EQ(kvo_process_terminate(&proc_), 0); });
	EXPECT_EQ(kvo_process_wait(&proc_), 0);
	other.join();
	EXPECT_EQ(kvo_process_wait(&proc_), 0) << "a second wait returns at once";
	EXPECT_EQ(kvo_process_terminate(&proc_), 0);
	mgr_.free_file(f);
	EXPECT_EQ(open_descriptors(), descriptors) << "the ended process holds no descriptor";
	// The storage can hold a new process once the old one has ended.
	begin();
	EXPECT_EQ(kvo_process_terminate(&proc_), 0);
	EXPECT_EQ(kvo_process_wait(&proc_), 0);
}

TEST_P(Lifecycle, ProfilerCountsOperationsAndReportsAtTheEnd)
{
	scratch_dir dir;
	const std::string path = dir / "profile";
	callback_recorder rec;
	rec.end_after(1, &proc_);
	__kvo_profiler_enabled = 1;
	begin();
	kvo_file *f = open_file(path);
	f->done = callback_recorder::file_done;
	testing::internal::CaptureStderr();
	ASSERT_EQ(mgr_.sync(f), 0);
	ASSERT_EQ(kvo_process_wait(&proc_), 0);
	std::string err = testing::internal::GetCapturedStderr();
	__kvo_profiler_enabled = 0;
	EXPECT_NE(err.find("libkvo_io: process io-test: open: 1 ops, 0 failed"), std::string::npos) << err;
	EXPECT_NE(err.find("libkvo_io: process io-test: sync: 1 ops, 0 failed"), std::string::npos) << err;
	mgr_.free_file(f);
}

INSTANTIATE_TEST_SUITE_P(Backends, Lifecycle, ::testing::Values("uring", "threads"));

// The signals blocked on the calling thread.
sigset_t blocked_here()
{
	sigset_t s;
	pthread_sigmask(SIG_BLOCK, nullptr, &s);
	return s;
}

// The classic signals set in s, for messages that say which differ.
std::string signals_in(const sigset_t &s)
{
	std::string names;
	for (int sig = 1; sig < 32; sig++)
		if (sigismember(&s, sig) == 1)
			names += std::string(names.empty() ? "" : " ") + sigabbrev_np(sig);
	return names;
}

// Every classic signal a thread can block (SIGKILL and SIGSTOP cannot be).
std::string every_blockable_signal()
{
	sigset_t all;
	sigfillset(&all);
	sigdelset(&all, SIGKILL);
	sigdelset(&all, SIGSTOP);
	return signals_in(all);
}

// A thread the library starts takes no signals, and the caller's thread,
// which blocks every signal for a moment so the new one inherits that, gets
// its own mask back. Both kinds of thread the library starts: a process's
// and a worker of the thread backend, started here directly since the
// process thread that starts workers already blocks everything.
TEST(SignalMasks, ANewThreadTakesNoSignalsAndTheCallerKeepsItsMask)
{
	sigset_t mine, saved;
	sigemptyset(&mine);
	sigaddset(&mine, SIGUSR2);
	ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &mine, &saved), 0);
	// The test's thread runs the later tests: it gets its mask back however
	// this one ends.
	struct restore {
		sigset_t mask;
		~restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
	} restore_saved{saved};
	scratch_dir dir;
	const std::string path = dir / "masks";

	{
		SCOPED_TRACE("worker of the thread backend");
		static sigset_t on_worker;
		kvo::worker_pool pool(kvo::op_sink{[](void *, kvo::io_op *) { on_worker = blocked_here(); }, nullptr});
		int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
		ASSERT_GE(fd, 0);
		kvo::io_op op;
		op.kind = kvo::op_kind::sync;
		op.fd = fd;
		ASSERT_TRUE(pool.submit(&op));
		EXPECT_EQ(signals_in(blocked_here()), signals_in(mine));
		pool.stop();  // joins the worker, after its sink has run
		EXPECT_EQ(op.result, 0);
		EXPECT_EQ(signals_in(on_worker), every_blockable_signal());
		close(fd);
	}
	{
		SCOPED_TRACE("process thread");
		static sigset_t on_process;
		static kvo_process proc;
		kvo_file_mgr mgr{};
		ASSERT_EQ(kvo_process_init(&proc), 0);
		ASSERT_EQ(kvo_local_file_mgr_init(&mgr, &proc, KVO_FILE_READ_WRITE), 0);
		ASSERT_EQ(kvo_process_start(&proc, "masks"), 0);
		EXPECT_EQ(signals_in(blocked_here()), signals_in(mine));
		kvo_file *f = mgr.new_file(&mgr, path.c_str());
		ASSERT_EQ(mgr.open(f), 0);
		f->done = [](kvo_file *) {
			on_process = blocked_here();
			kvo_process_terminate(&proc);
		};
		ASSERT_EQ(mgr.sync(f), 0);
		ASSERT_EQ(kvo_process_wait(&proc), 0);
		EXPECT_EQ(signals_in(on_process), every_blockable_signal());
		mgr.free_file(f);
	}
}

// The synchronous manager, whose every call has finished when it returns.
TEST(SyncManager, TablesOfferExactlyTheRealOperations)
{
	kvo_file_mgr *s = g_local_file_mgr_sync;
	EXPECT_NE(s->sync, nullptr);
	EXPECT_EQ(s->reserved3, nullptr);
	scratch_dir dir;
	const std::string path = dir / "slots";
	kvo_file *f = s->new_file(s, path.c_str());
	EXPECT_NE(f->io->read, nullptr);
	EXPECT_EQ(f->io->reserved3, nullptr);
	EXPECT_EQ(f->io->reserved4, nullptr);
	EXPECT_EQ(f->io->reserved5, nullptr);
	s->free_file(f);
	kvo_process p{};
	kvo_file_mgr m{};
	ASSERT_EQ(kvo_process_init(&p), 0);
	ASSERT_EQ(kvo_local_file_mgr_init(&m, &p, KVO_FILE_READ_WRITE), 0);
	EXPECT_NE(m.sync, nullptr);
	EXPECT_EQ(m.reserved3, nullptr);
}

TEST(SyncManager, RoundTripAndFailuresInStatus)
{
	kvo_file_mgr *s = g_local_file_mgr_sync;
	scratch_dir dir;
	const std::string path = dir / "sync";
	std::string name = path.c_str();
	kvo_file *f = s->new_file(s, name.data());
	name.assign(name.size(), 'z');  // the manager kept its own copy
	kvo_file_req *q = f->io->new_req(f->io);
	EXPECT_EQ(f->io->write(q, "abc", 3, 0), -EBADF) << "not open yet";
	EXPECT_EQ(q->status, -EBADF);
	ASSERT_EQ(s->open(f), 0);
	EXPECT_EQ(s->open(f), -EBUSY) << "already open";
	EXPECT_EQ(f->io->write(q, "hello", 5, 2), 0);
	EXPECT_EQ(q->status, 5);
	EXPECT_EQ(s->sync(f), 0);
	char buf[16] = {};
	EXPECT_EQ(f->io->read(q, buf, sizeof(buf), 0), 0);
	EXPECT_EQ(q->status, 7);
	EXPECT_EQ(std::string(buf, 7), std::string("\0\0hello", 7));
	EXPECT_EQ(f->io->write(q, buf, size_t(INT_MAX) + 1, 0), -EINVAL);
	EXPECT_EQ(s->close(f), 0);
	EXPECT_EQ(f->status, 0);
	EXPECT_EQ(s->close(f), -EBADF);
	EXPECT_EQ(f->status, -EBADF);
	q->io->free_req(q);
	s->free_file(f);

	kvo_file *full = s->new_file(s, "/dev/full");
	ASSERT_EQ(s->open(full), 0);
	q = full->io->new_req(full->io);
	EXPECT_EQ(full->io->write(q, "x", 1, 0), -ENOSPC);
	EXPECT_EQ(q->status, -ENOSPC);
	s->free_file(full);  // closes it; the request still holds the object
	q->io->free_req(q);
}

TEST(SyncManager, OpenCreatesWithMode0666UnderUmaskAndCloseOnExec)
{
	kvo_file_mgr *s = g_local_file_mgr_sync;
	scratch_dir dir;
	const std::string path = dir / "mode";
	mode_t old = umask(022);
	kvo_file *f = s->new_file(s, path.c_str());
	ASSERT_EQ(s->open(f), 0);
	umask(old);
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0644u);
	bool found = false;
	for (int fd = 0; fd < 1024; fd++) {
		char link[64], target[4096];
		snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
		ssize_t n = readlink(link, target, sizeof(target) - 1);
		if (n <= 0 || std::string(target, n) != path.c_str())
			continue;
		found = true;
		EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
	}
	EXPECT_TRUE(found);
	s->free_file(f);
}

}  // namespace
