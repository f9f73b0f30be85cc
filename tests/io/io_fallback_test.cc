// The fallbacks from io_uring to the worker threads, driven by the fault
// hooks of the test double build: at start-up, per operation kind, and when
// the ring refuses a submission; and short transfers, which every path must
// carry on from where they stopped.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "io_harness.h"

using io_test::callback_recorder;
using io_test::ran_on;
using kvo_test::read_file;
using kvo_test::scratch_dir;

namespace {

constexpr int kWrites = 16;
constexpr size_t kBlock = 4096;

struct outcome {
	std::vector<int> statuses;
	std::vector<std::string> writes_ran_on;
	int close_status = 1;
	std::string close_ran_on;
	size_t dones = 0;
	std::string data;
	std::string err;
};

// Writes kWrites blocks and closes the file behind them, with the backend
// setting and fault given, and reports what happened.
outcome run(const char *backend, const char *fault)
{
	setenv("KVO_IO_BACKEND", backend, 1);
	setenv("KVO_IO_FAULT", fault, 1);
	scratch_dir dir;
	const std::string path = dir / "fallback";
	static kvo_process proc;
	kvo_file_mgr mgr;
	callback_recorder rec;
	EXPECT_EQ(kvo_process_init(&proc), 0);
	EXPECT_EQ(kvo_local_file_mgr_init(&mgr, &proc, KVO_FILE_READ_WRITE), 0);
	testing::internal::CaptureStderr();
	EXPECT_EQ(kvo_process_start(&proc, "fallback"), 0);
	kvo_file *f = mgr.new_file(&mgr, path.c_str());
	EXPECT_EQ(mgr.open(f), 0);
	rec.then = [f](size_t, const callback_recorder::call &c) {
		if (c.object == f)
			kvo_process_terminate(&proc);
	};
	std::string block(kBlock, 'q');
	std::vector<kvo_file_req *> reqs;
	for (int i = 0; i < kWrites; i++) {
		kvo_file_req *q = f->io->new_req(f->io);
		q->done = callback_recorder::req_done;
		EXPECT_EQ(f->io->write(q, block.data(), kBlock, i * kBlock), 0);
		reqs.push_back(q);
	}
	f->done = callback_recorder::file_done;
	EXPECT_EQ(mgr.close(f), 0);
	EXPECT_EQ(kvo_process_wait(&proc), 0);
	outcome o;
	o.err = testing::internal::GetCapturedStderr();
	for (kvo_file_req *q : reqs) {
		o.statuses.push_back(q->status);
		o.writes_ran_on.push_back(ran_on(q));
		q->io->free_req(q);
	}
	o.close_status = f->status;
	o.close_ran_on = ran_on(f);
	o.dones = rec.calls().size();
	mgr.free_file(f);
	o.data = read_file(path);
	unsetenv("KVO_IO_FAULT");
	unsetenv("KVO_IO_BACKEND");
	return o;
}

std::vector<std::string> all(const char *runner) { return std::vector<std::string>(kWrites, runner); }

class Fallback : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!io_test::uring_allowed())
			GTEST_SKIP() << "io_uring is not allowed on this machine";
	}
};

TEST_F(Fallback, WritesTheRingLacksGoToThreadsWhileCloseStaysOnTheRing)
{
	outcome o = run("uring", "uring-no-write");
	EXPECT_EQ(o.statuses, std::vector<int>(kWrites, static_cast<int>(kBlock)));
	EXPECT_EQ(o.close_status, 0);
	EXPECT_EQ(o.writes_ran_on, all("threads"));
	EXPECT_EQ(o.close_ran_on, "ring");
	EXPECT_EQ(o.data, std::string(kWrites * kBlock, 'q'));
	EXPECT_EQ(o.dones, static_cast<size_t>(kWrites + 1));
}

TEST_F(Fallback, RefusedSubmissionsAreCarriedOutByThreadsAndSaidOnce)
{
	outcome o = run("auto", "uring-submit");
	EXPECT_EQ(o.statuses, std::vector<int>(kWrites, static_cast<int>(kBlock)));
	EXPECT_EQ(o.close_status, 0);
	EXPECT_EQ(o.writes_ran_on, all("threads")) << "the ring took none, so all went to the threads";
	EXPECT_EQ(o.data, std::string(kWrites * kBlock, 'q'));
	EXPECT_NE(o.err.find("io_uring unavailable (io_uring_submit: ENOMEM"), std::string::npos) << o.err;
}

// In a program of its own (see the permanent failures below), checked
// there; the exit status says whether every check held.
void ring_refused_at_start()
{
	outcome automatic = run("auto", "uring-setup");
	EXPECT_EQ(automatic.statuses, std::vector<int>(kWrites, static_cast<int>(kBlock)));
	EXPECT_EQ(automatic.writes_ran_on, all("threads"));
	EXPECT_EQ(automatic.close_ran_on, "threads");
	EXPECT_NE(automatic.err.find("io_uring unavailable (io_uring_queue_init: EPERM"), std::string::npos)
		<< automatic.err;

	// Required but refused: every write fails, none pretends to work, and
	// the file is still closed.
	outcome required = run("uring", "uring-setup");
	EXPECT_EQ(required.statuses, std::vector<int>(kWrites, -EPERM));
	EXPECT_EQ(required.writes_ran_on, all("none"));
	EXPECT_EQ(required.close_status, 0);
	EXPECT_EQ(required.close_ran_on, "threads");
	EXPECT_EQ(required.data, "");
	EXPECT_EQ(required.err, "") << "said once per program, already said above";
}

TEST_F(Fallback, RingRefusedAtStartUsesThreadsUnlessTheRingIsRequired)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
		{
			ring_refused_at_start();
			std::exit(::testing::Test::HasFailure() ? 1 : 0);
		},
		::testing::ExitedWithCode(0), "");
}

// The value every element of v shares, or "mixed".
template <typename T>
std::string common(const std::vector<T> &v)
{
	for (const T &x : v)
		if (x != v.front())
			return "mixed";
	std::ostringstream s;
	s << v.front();
	return s.str();
}

// A failure to create the ring is either permanent, remembered for the rest
// of the program so no later process asks the kernel again, or passing, so
// the next process tries afresh. Each row runs in a program of its own,
// since a remembered failure lasts as long as the program.
struct ring_failure_row {
	const char *err;
	int number;
	bool permanent;
};

const ring_failure_row kRingFailures[] = {
	{"EPERM", EPERM, true},    // seccomp profiles, io_uring_disabled
	{"EACCES", EACCES, true},  // io_uring_disabled for the caller's group
	{"ENOSYS", ENOSYS, true},  // kernel without io_uring
	{"ENOMEM", ENOMEM, false}, // memlock limit, memory short for a moment
	{"EINVAL", EINVAL, false},
	{"EMFILE", EMFILE, false}, // out of descriptors for a moment
	{"EAGAIN", EAGAIN, false},
};

// What a first process meeting the failure, then a second one that
// requires the ring and meets no fault, did with their writes.
std::string first_then_required(const char *err)
{
	outcome first = run("auto", (std::string("uring-setup=") + err).c_str());
	outcome next = run("uring", "");
	std::string said = first.err.find(std::string("io_uring_queue_init: ") + err) != std::string::npos ? err : "nothing";
	return "first ran on " + common(first.writes_ran_on) + " and said " + said + ", next ran on " +
	       common(next.writes_ran_on) + " with status " + common(next.statuses);
}

TEST_F(Fallback, RingCreationFailuresArePermanentOrPassingByErrno)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	for (const ring_failure_row &row : kRingFailures) {
		SCOPED_TRACE(row.err);
		std::string next = row.permanent ? "none with status " + std::to_string(-row.number)
						 : "ring with status " + std::to_string(kBlock);
		std::string expected = std::string("first ran on threads and said ") + row.err + ", next ran on " + next;
		EXPECT_EXIT(
			{
				std::fprintf(stderr, "%s\n", first_then_required(row.err).c_str());
				std::exit(0);
			},
			::testing::ExitedWithCode(0), expected);
	}
}

TEST(ShortTransfers, EveryBackendFinishesWritesMovedOneByteAtATime)
{
	std::vector<const char *> backends = {"threads"};
	if (io_test::uring_allowed())
		backends.push_back("uring");
	for (const char *backend : backends) {
		SCOPED_TRACE(backend);
		outcome o = run(backend, "short-io");
		EXPECT_EQ(o.statuses, std::vector<int>(kWrites, static_cast<int>(kBlock)));
		EXPECT_EQ(o.data, std::string(kWrites * kBlock, 'q'));
	}

	setenv("KVO_IO_FAULT", "short-io", 1);
	kvo_file_mgr *s = g_local_file_mgr_sync;
	scratch_dir dir;
	const std::string path = dir / "short_sync";
	kvo_file *f = s->new_file(s, path.c_str());
	ASSERT_EQ(s->open(f), 0);
	kvo_file_req *q = f->io->new_req(f->io);
	EXPECT_EQ(f->io->write(q, "hello", 5, 0), 0);
	EXPECT_EQ(q->status, 5);
	char buf[8] = {};
	EXPECT_EQ(f->io->read(q, buf, sizeof(buf), 0), 0);
	EXPECT_EQ(q->status, 5);
	EXPECT_STREQ(buf, "hello");
	unsetenv("KVO_IO_FAULT");
	q->io->free_req(q);
	s->free_file(f);
}

}  // namespace
