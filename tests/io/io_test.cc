// The library's processes and local file managers on their own, under both
// backends of the asynchronous manager.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "io_harness.h"

using io_test::ProcessTest;
using io_test::temp_path;

namespace {

constexpr size_t kBlock = 4096;

// What the callbacks of one test share with it; the process thread writes,
// the test reads after kvo_process_wait, which orders the two.
struct tally {
	kvo_process *proc = nullptr;
	kvo_file *file = nullptr;
	pthread_t main_thread{};
	std::vector<int> calls;          // per request index
	std::vector<int> statuses;
	std::vector<std::string> order;  // "w<index>" and "close"
	std::atomic<int> inside{0};
	int overlaps = 0;
	int off_thread = 0;
	std::string thread_name;
	int close_calls = 0;
	int close_status = 1;
	int wait_in_callback = 1;
	size_t expected = 0;
	size_t delivered = 0;
	bool close_when_all_done = false;
	bool terminate_on_first = false;
};

tally *g_tally;

// Shared by every request callback: counts, checks it runs alone and off
// the caller's thread, and keeps what it saw.
void note(kvo_file_req *req)
{
	tally &t = *g_tally;
	if (t.inside.fetch_add(1) != 0)
		t.overlaps++;
	if (pthread_equal(pthread_self(), t.main_thread))
		t.off_thread++;
	char name[16] = {};
	pthread_getname_np(pthread_self(), name, sizeof(name));
	t.thread_name = name;
	size_t i = reinterpret_cast<uintptr_t>(req->priv);
	t.calls[i]++;
	t.statuses[i] = req->status;
	t.order.push_back("w" + std::to_string(i));
	t.delivered++;
	t.inside.fetch_sub(1);
}

void close_done(kvo_file *f)
{
	tally &t = *g_tally;
	t.close_calls++;
	t.close_status = f->status;
	t.order.push_back("close");
	f->mgr->free_file(f);
	kvo_process_terminate(t.proc);
}

void req_done(kvo_file_req *req)
{
	tally &t = *g_tally;
	note(req);
	if (t.terminate_on_first) {
		t.wait_in_callback = kvo_process_wait(t.proc);
		kvo_process_terminate(t.proc);
	} else if (t.close_when_all_done && t.delivered == t.expected) {
		t.file->done = close_done;
		t.file->mgr->close(t.file);
	}
}

std::string contents(const temp_path &path)
{
	std::ifstream in(path.c_str(), std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

std::string block_pattern(size_t i) { return std::string(kBlock, static_cast<char>('a' + i % 26)); }

class Requests : public ProcessTest {
protected:
	void SetUp() override
	{
		ProcessTest::SetUp();
		t_.proc = &proc_;
		t_.main_thread = pthread_self();
		g_tally = &t_;
	}

	// n requests, request i writing block i.
	void make(size_t n)
	{
		t_.calls.assign(n, 0);
		t_.statuses.assign(n, 1);
		t_.expected = n;
		for (size_t i = 0; i < n; i++) {
			kvo_file_req *q = t_.file->io->new_req(t_.file->io);
			ASSERT_NE(q, nullptr);
			q->priv = reinterpret_cast<void *>(i);
			q->done = req_done;
			reqs_.push_back(q);
			data_.push_back(block_pattern(i));
		}
	}
	int write(size_t i) { return t_.file->io->write(reqs_[i], data_[i].data(), kBlock, i * kBlock); }
	void write_all(size_t n)
	{
		make(n);
		for (size_t i = 0; i < n; i++)
			ASSERT_EQ(write(i), 0);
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

	tally t_;
	std::vector<kvo_file_req *> reqs_;
	std::vector<std::string> data_;
};

TEST_P(Requests, ManyInFlightCompleteOnceEachOneAtATimeOnTheProcessThread)
{
	temp_path path("many");
	begin();
	t_.file = open_file(path);
	t_.close_when_all_done = true;
	const size_t n = 512;
	write_all(n);
	ASSERT_EQ(kvo_process_wait(&proc_), 0);
	EXPECT_EQ(t_.calls, std::vector<int>(n, 1));
	EXPECT_EQ(t_.statuses, std::vector<int>(n, static_cast<int>(kBlock)));
	EXPECT_EQ(t_.overlaps, 0);
	EXPECT_EQ(t_.off_thread, 0);
	EXPECT_EQ(t_.thread_name, "io-test");
	EXPECT_EQ(t_.close_calls, 1);
	EXPECT_EQ(t_.close_status, 0);
	EXPECT_EQ(contents(path), expected_file());
	expect_backend_used();
	free_reqs();
}

TEST_P(Requests, CloseWaitsForTheRequestsBeforeIt)
{
	temp_path path("close_after");
	begin();
	t_.file = open_file(path);
	const size_t n = 64;
	write_all(n);
	t_.file->done = close_done;
	ASSERT_EQ(t_.file->mgr->close(t_.file), 0);
	ASSERT_EQ(kvo_process_wait(&proc_), 0);
	EXPECT_EQ(t_.statuses, std::vector<int>(n, static_cast<int>(kBlock))) << "no request may meet a closed file";
	ASSERT_EQ(t_.order.size(), n + 1);
	EXPECT_EQ(t_.order.back(), "close");
	EXPECT_EQ(t_.close_status, 0);
	EXPECT_EQ(contents(path), expected_file());
	free_reqs();
}

TEST_P(Requests, AcceptedBeforeStartRunAfterStart)
{
	temp_path path("before_start");
	begin(KVO_FILE_READ_WRITE, false);
	t_.file = open_file(path);
	t_.close_when_all_done = true;
	make(2);
	ASSERT_EQ(write(0), 0);
	ASSERT_EQ(write(1), 0);
	EXPECT_EQ(write(0), -EBUSY) << "a request in flight takes no second operation";
	ASSERT_EQ(kvo_process_start(&proc_, "io-test"), 0);
	ASSERT_EQ(kvo_process_wait(&proc_), 0);
	EXPECT_EQ(t_.calls, std::vector<int>(2, 1));
	EXPECT_EQ(contents(path), expected_file());
	free_reqs();
}

TEST_P(Requests, TerminateFromACallbackEndsDeliveriesButKeepsTheWrites)
{
	temp_path path("terminate");
	// All accepted before the first completion can end the process.
	begin(KVO_FILE_READ_WRITE, false);
	t_.file = open_file(path);
	t_.terminate_on_first = true;
	const size_t n = 32;
	write_all(n);
	ASSERT_EQ(kvo_process_start(&proc_, "io-test"), 0);
	ASSERT_EQ(kvo_process_wait(&proc_), 0);
	EXPECT_EQ(t_.delivered, 1u);
	EXPECT_EQ(t_.wait_in_callback, -EDEADLK);
	// Every accepted write was carried out and its status is final.
	EXPECT_EQ(t_.statuses.size(), n);
	for (kvo_file_req *q : reqs_)
		EXPECT_EQ(q->status, static_cast<int>(kBlock));
	EXPECT_EQ(contents(path), expected_file());
	// After the end nothing is accepted, and status says so.
	EXPECT_EQ(write(0), -ESHUTDOWN);
	EXPECT_EQ(reqs_[0]->status, -ESHUTDOWN);
	EXPECT_EQ(t_.delivered, 1u);
	free_reqs();
	t_.file->mgr->free_file(t_.file);
}

TEST_P(Requests, FreeingTheFileWhileAWriteIsInFlightKeepsTheWrite)
{
	temp_path path("free_early");
	begin();
	t_.file = open_file(path);
	t_.terminate_on_first = true;
	make(1);
	ASSERT_EQ(write(0), 0);
	t_.file->mgr->free_file(t_.file);
	ASSERT_EQ(kvo_process_wait(&proc_), 0);
	EXPECT_EQ(t_.statuses[0], static_cast<int>(kBlock));
	EXPECT_EQ(contents(path), expected_file());
	free_reqs();  // the last reference to the file goes with it
}

INSTANTIATE_TEST_SUITE_P(Backends, Requests, ::testing::Values("uring", "threads"));

// One asynchronous operation whose failure must arrive through done.
enum class op { write, read, sync, close };
struct failure_row {
	const char *name;
	int access;
	const char *file;  // null: a temporary file
	bool open;
	op what;
	size_t size;
	int status;
};

const failure_row kFailures[] = {
	{"write_unopened", KVO_FILE_READ_WRITE, nullptr, false, op::write, 5, -EBADF},
	{"write_dev_full", KVO_FILE_READ_WRITE, "/dev/full", true, op::write, 5, -ENOSPC},
	{"read_write_only", KVO_FILE_WRITE, nullptr, true, op::read, 5, -EBADF},
	{"write_read_only", KVO_FILE_READ, nullptr, true, op::write, 5, -EBADF},
	{"write_too_large", KVO_FILE_READ_WRITE, nullptr, true, op::write, size_t(INT_MAX) + 1, -EINVAL},
	{"close_unopened", KVO_FILE_READ_WRITE, nullptr, false, op::close, 0, -EBADF},
	{"sync_unopened", KVO_FILE_READ_WRITE, nullptr, false, op::sync, 0, -EBADF},
	{"sync_open", KVO_FILE_READ_WRITE, nullptr, true, op::sync, 0, 0},
	{"read_past_end", KVO_FILE_READ_WRITE, nullptr, true, op::read, 5, 0},
};

int g_done_calls;
int g_done_status;

void file_done_terminating(kvo_file *f)
{
	g_done_calls++;
	g_done_status = f->status;
	kvo_process_terminate(g_tally->proc);
}

void req_done_terminating(kvo_file_req *q)
{
	g_done_calls++;
	g_done_status = q->status;
	kvo_process_terminate(g_tally->proc);
}

class Failures : public ProcessTest {};

TEST_P(Failures, CompleteThroughDoneOnceWithTheErrno)
{
	const char *backend = GetParam();
	for (const failure_row &row : kFailures) {
		SCOPED_TRACE(std::string(row.name) + " on " + backend);
		temp_path tmp(row.name);
		if (row.access == KVO_FILE_READ)
			std::ofstream(tmp.c_str()) << "x";  // must exist to be opened read-only
		tally t;
		t.proc = &proc_;
		g_tally = &t;
		g_done_calls = 0;
		g_done_status = 1;
		begin(row.access);
		kvo_file *f = mgr_.new_file(&mgr_, row.file ? row.file : tmp.c_str());
		if (row.open) {
			ASSERT_EQ(mgr_.open(f), 0);
		}
		kvo_file_req *q = f->io->new_req(f->io);
		q->done = req_done_terminating;
		f->done = file_done_terminating;
		char buf[8] = "abcdefg";
		switch (row.what) {
		case op::write:
			EXPECT_EQ(f->io->write(q, buf, row.size, 0), 0);
			break;
		case op::read:
			EXPECT_EQ(f->io->read(q, buf, row.size, 0), 0);
			break;
		case op::sync:
			EXPECT_EQ(mgr_.sync(f), 0);
			break;
		case op::close:
			EXPECT_EQ(mgr_.close(f), 0);
			break;
		}
		ASSERT_EQ(kvo_process_wait(&proc_), 0);
		EXPECT_EQ(g_done_calls, 1);
		EXPECT_EQ(g_done_status, row.status);
		q->io->free_req(q);
		mgr_.free_file(f);
	}
}

INSTANTIATE_TEST_SUITE_P(Backends, Failures, ::testing::Values("uring", "threads"));

class Reads : public ProcessTest {};

TEST_P(Reads, ReadStopsAtEndOfFile)
{
	temp_path path("read");
	std::ofstream(path.c_str()) << "0123456789";
	tally t;
	t.proc = &proc_;
	g_tally = &t;
	g_done_calls = 0;
	begin(KVO_FILE_READ);
	kvo_file *f = open_file(path);
	kvo_file_req *q = f->io->new_req(f->io);
	q->done = req_done_terminating;
	char buf[100] = {};
	ASSERT_EQ(f->io->read(q, buf, sizeof(buf), 4), 0);
	ASSERT_EQ(kvo_process_wait(&proc_), 0);
	EXPECT_EQ(g_done_calls, 1);
	EXPECT_EQ(g_done_status, 6);
	EXPECT_STREQ(buf, "456789");
	q->io->free_req(q);
	mgr_.free_file(f);
	expect_backend_used();
}

INSTANTIATE_TEST_SUITE_P(Backends, Reads, ::testing::Values("uring", "threads"));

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

class Lifecycle : public ProcessTest {};

TEST_P(Lifecycle, IdleProcessSleepsAndEndsFromAnotherThread)
{
	temp_path path("idle");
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
	temp_path path("profile");
	tally t;
	t.proc = &proc_;
	g_tally = &t;
	g_done_calls = 0;
	__kvo_profiler_enabled = 1;
	begin();
	kvo_file *f = open_file(path);
	f->done = file_done_terminating;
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

struct misuse_row {
	const char *name;
	int (*call)(kvo_process *p, kvo_file_mgr *m);
	int result;
};

int start(kvo_process *p, const char *name) { return kvo_process_start(p, name); }

const misuse_row kMisuse[] = {
	{"start_uninitialised", [](kvo_process *p, kvo_file_mgr *) { return start(p, "x"); }, -EINVAL},
	{"wait_uninitialised", [](kvo_process *p, kvo_file_mgr *) { return kvo_process_wait(p); }, -EINVAL},
	{"terminate_null", [](kvo_process *, kvo_file_mgr *) { return kvo_process_terminate(nullptr); }, -EINVAL},
	{"wait_before_start",
	 [](kvo_process *p, kvo_file_mgr *) {
		 kvo_process_init(p);
		 return kvo_process_wait(p);
	 },
	 -EINVAL},
	{"terminate_before_start",
	 [](kvo_process *p, kvo_file_mgr *) {
		 kvo_process_init(p);
		 return kvo_process_terminate(p);
	 },
	 -EINVAL},
	{"name_too_long",
	 [](kvo_process *p, kvo_file_mgr *) {
		 kvo_process_init(p);
		 return start(p, "sixteen-letters!");
	 },
	 -ENAMETOOLONG},
	{"empty_name",
	 [](kvo_process *p, kvo_file_mgr *) {
		 kvo_process_init(p);
		 return start(p, "");
	 },
	 -EINVAL},
	{"start_twice",
	 [](kvo_process *p, kvo_file_mgr *) {
		 kvo_process_init(p);
		 start(p, "fifteen-letters");
		 int r = start(p, "again");
		 kvo_process_terminate(p);
		 kvo_process_wait(p);
		 return r;
	 },
	 -EALREADY},
	{"init_while_running",
	 [](kvo_process *p, kvo_file_mgr *) {
		 kvo_process_init(p);
		 start(p, "x");
		 int r = kvo_process_init(p);
		 kvo_process_terminate(p);
		 kvo_process_wait(p);
		 return r;
	 },
	 -EBUSY},
	{"manager_unknown_access",
	 [](kvo_process *p, kvo_file_mgr *m) {
		 kvo_process_init(p);
		 return kvo_local_file_mgr_init(m, p, 3);
	 },
	 -EINVAL},
	{"manager_uninitialised_process",
	 [](kvo_process *p, kvo_file_mgr *m) { return kvo_local_file_mgr_init(m, p, KVO_FILE_READ_WRITE); },
	 -EINVAL},
};

TEST(ProcessMisuse, GetsAClearErrorNeverAHang)
{
	for (const misuse_row &row : kMisuse) {
		SCOPED_TRACE(row.name);
		kvo_process p{};
		kvo_file_mgr m{};
		EXPECT_EQ(row.call(&p, &m), row.result);
	}
}

// The synchronous manager, whose every call has finished when it returns.
TEST(SyncManager, TablesOfferExactlyTheRealOperations)
{
	kvo_file_mgr *s = g_local_file_mgr_sync;
	EXPECT_NE(s->sync, nullptr);
	EXPECT_EQ(s->reserved3, nullptr);
	temp_path path("slots");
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
	temp_path path("sync");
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
	temp_path path("mode");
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
