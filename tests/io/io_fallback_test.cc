// The fallbacks from io_uring to the worker threads, driven by the fault
// hooks of the test double build: at start-up, per operation kind, and when
// the ring refuses a submission; a kernel that takes part of a submission;
// short transfers, which every path must carry on from where they stopped;
// and the fault setting itself, which must refuse what it does not know.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "aio/fault.h"
#include "aio/uring_submit.h"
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
// setting and fault given, and reports what happened. Queued before the
// process starts, they all reach the ring in one submission.
outcome run(const char *backend, const char *fault, bool queue_before_start = false)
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
	if (!queue_before_start) {
		EXPECT_EQ(kvo_process_start(&proc, "fallback"), 0);
	}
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
	if (queue_before_start) {
		EXPECT_EQ(kvo_process_start(&proc, "fallback"), 0);
	}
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

// Runs checks in a program of their own, for what lasts as long as the
// program (the ring's failure is said once, a refusal may be remembered) or
// a wait that would hang the suite; passes when every check there held
// within a minute.
void passes_alone(const std::function<void()> &checks)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
		{
			alarm(60);
			checks();
			std::exit(::testing::Test::HasFailure() ? 1 : 0);
		},
		::testing::ExitedWithCode(0), "");
}

class Fallback : public ::testing::Test {
protected:
	void SetUp() override
	{
		KVO_SKIP_IF_URING_REFUSED("uring");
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

// Each in a program of its own, since the ring's failure is said once per
// program. Nothing is in flight when the first submission is refused, so
// even a kernel that says it is busy never frees room: waiting would hang.
TEST_F(Fallback, RefusedSubmissionsAreCarriedOutByThreadsAndSaidOnce)
{
	const std::pair<const char *, const char *> kRefusals[] = {
		{"uring-submit", "ENOMEM"}, {"uring-submit=EAGAIN", "EAGAIN"}, {"uring-submit=EBUSY", "EBUSY"}};
	for (const auto &[fault, said] : kRefusals) {
		SCOPED_TRACE(fault);
		passes_alone([fault = fault, said = said] {
			outcome o = run("auto", fault);
			EXPECT_EQ(o.statuses, std::vector<int>(kWrites, static_cast<int>(kBlock)));
			EXPECT_EQ(o.close_status, 0);
			EXPECT_EQ(o.writes_ran_on, all("threads")) << "the ring took none, so all went to the threads";
			EXPECT_EQ(o.data, std::string(kWrites * kBlock, 'q'));
			EXPECT_NE(o.err.find(std::string("io_uring unavailable (io_uring_submit: ") + said), std::string::npos)
				<< o.err;
		});
	}
}

// The kernel takes the first entry of the sixteen and answers the next
// submission EAGAIN while that one is in flight: the rest wait for room and
// go in, one by one, in later submissions; none leaves the ring. Alone, since
// an entry the ring forgets to submit leaves the process waiting for good.
TEST_F(Fallback, APartlyTakenSubmissionWaitsForRoomAndSubmitsTheRestLater)
{
	passes_alone([] {
		outcome o = run("uring", "uring-short-submit", true);
		EXPECT_EQ(o.statuses, std::vector<int>(kWrites, static_cast<int>(kBlock)));
		EXPECT_EQ(o.writes_ran_on, all("ring"));
		EXPECT_EQ(o.close_status, 0);
		EXPECT_EQ(o.close_ran_on, "ring");
		EXPECT_EQ(o.dones, static_cast<size_t>(kWrites + 1)) << "each done exactly once";
		EXPECT_EQ(o.data, std::string(kWrites * kBlock, 'q'));
		EXPECT_EQ(o.err, "") << "nothing fell back";
	});
}

// In a program of its own (see the permanent failures below).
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

TEST_F(Fallback, RingRefusedAtStartUsesThreadsUnlessTheRingIsRequired) { passes_alone(ring_refused_at_start); }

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
	if (kvo_test::uring_allowed())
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

namespace kvo {
void PrintTo(submit_end e, std::ostream *os)
{
	*os << (e == submit_end::all_taken ? "all_taken" : e == submit_end::wait_for_room ? "wait_for_room" : "refused");
}
}  // namespace kvo

namespace {

// The submission loop of the ring against a kernel of the test's own, so it
// runs where rings are refused: three entries are prepared and the kernel
// answers each submission from the row's script.
struct submission_row {
	const char *name;
	std::vector<int> answers;
	unsigned in_flight;  // entries of earlier submissions not yet reaped
	kvo::submit_end end;
	std::vector<size_t> offered;  // entries offered at each submission
};

const submission_row kSubmissions[] = {
	{"all at once", {3}, 0, kvo::submit_end::all_taken, {3}},
	{"the rest in the next submission", {2, 1}, 0, kvo::submit_end::all_taken, {3, 1}},
	{"one at a time", {1, 1, 1}, 0, kvo::submit_end::all_taken, {3, 2, 1}},
	{"interrupted, then taken", {-EINTR, 3}, 0, kvo::submit_end::all_taken, {3, 3}},
	{"busy after a partial take", {1, -EAGAIN}, 0, kvo::submit_end::wait_for_room, {3, 2}},
	{"busy with earlier entries in flight", {-EBUSY}, 1, kvo::submit_end::wait_for_room, {3}},
	{"busy with nothing in flight", {-EAGAIN}, 0, kvo::submit_end::refused, {3}},
	{"EBUSY with nothing in flight", {-EBUSY}, 0, kvo::submit_end::refused, {3}},
	{"out of memory with entries in flight", {-ENOMEM}, 2, kvo::submit_end::refused, {3}},
	{"none taken, no error", {0}, 0, kvo::submit_end::refused, {3}},
};

size_t count(const kvo::op_list &l)
{
	size_t n = 0;
	for (kvo::io_op *op = l.head; op; op = op->next)
		n++;
	return n;
}

TEST(RingSubmission, TakesWhatTheKernelTookAndLeavesTheRestInOrder)
{
	for (const submission_row &row : kSubmissions) {
		SCOPED_TRACE(row.name);
		kvo::io_op ops[3];
		kvo::op_list unsubmitted;
		for (kvo::io_op &op : ops)
			unsubmitted.push(&op);
		std::vector<size_t> offered;
		auto kernel = [&] {
			offered.push_back(count(unsubmitted));
			return offered.size() <= row.answers.size() ? row.answers[offered.size() - 1] : -EIO;
		};
		int answer = 0;
		kvo::submit_end end = kvo::submit_prepared(unsubmitted, row.in_flight + 3, kernel, &answer);
		EXPECT_EQ(end, row.end);
		EXPECT_EQ(offered, row.offered);
		EXPECT_EQ(answer, row.answers.back());
		// What is left is what the kernel has not taken: the last entries,
		// oldest first.
		size_t taken = 0;
		for (int a : row.answers)
			taken += a > 0 ? static_cast<size_t>(a) : 0;
		std::vector<kvo::io_op *> left, expected;
		for (kvo::io_op *op = unsubmitted.head; op; op = op->next)
			left.push_back(op);
		for (size_t i = taken; i < 3; i++)
			expected.push_back(&ops[i]);
		EXPECT_EQ(left, expected);
	}
}

// A regular expression that matches text as it is.
std::string literal(const std::string &text)
{
	std::string re;
	for (char c : text) {
		if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr)
			re += '\\';
		re += c;
	}
	return re;
}

// A fault name or errno the list does not know ends the program, through
// any library call that reads the setting, with a message that names the
// mistake; an unknown fault's message lists the faults there are.
TEST(FaultSetting, RefusesWhatItDoesNotKnowAndEndsTheProgram)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	std::string faults;
	for (const char *name : kvo::kFaultNames)
		faults += (faults.empty() ? "" : ", ") + std::string(name);
	const std::pair<const char *, std::string> kRefusals[] = {
		{"uring-sumbit", "unknown fault \"uring-sumbit\"; the faults are " + faults + "\n"},
		{"short-io,Short-io", "unknown fault \"Short-io\""},
		{"short-io=EIO", "fault short-io takes no errno"},
		{"uring-setup=ENOPE", "fault uring-setup wants an errno name such as ENOMEM, not \"ENOPE\""},
		{"uring-submit=", "fault uring-submit wants an errno name such as ENOMEM, not \"\""},
	};
	for (const auto &[setting, says] : kRefusals) {
		SCOPED_TRACE(setting);
		EXPECT_EXIT(
			{
				setenv("KVO_IO_FAULT", setting, 1);
				kvo_process proc;
				kvo_process_init(&proc);
				std::exit(0);
			},
			::testing::KilledBySignal(SIGABRT),
			literal("libkvo_io: refusing KVO_IO_FAULT=\"" + std::string(setting) + "\": " + says));
	}
}

TEST(FaultSetting, TakesEachListedFaultWithItsErrnoOrDefault)
{
	struct row {
		const char *setting;
		kvo::fault_id fault;
		int err;
	};
	const row kSettings[] = {
		{"", kvo::fault_id::uring_setup, 0},
		{"uring-setup", kvo::fault_id::uring_setup, EPERM},
		{"uring-setup=ENOMEM", kvo::fault_id::uring_setup, ENOMEM},
		{"short-io,uring-submit=EBUSY,", kvo::fault_id::uring_submit, EBUSY},
		{"uring-submit", kvo::fault_id::uring_submit, ENOMEM},
		{"uring-setup", kvo::fault_id::uring_submit, 0},
	};
	for (const row &r : kSettings) {
		SCOPED_TRACE(r.setting);
		setenv("KVO_IO_FAULT", r.setting, 1);
		EXPECT_EQ(kvo::fault_errno(r.fault), r.err);
	}
	setenv("KVO_IO_FAULT", "short-io,uring-short-submit", 1);
	EXPECT_TRUE(kvo::fault(kvo::fault_id::short_io));
	EXPECT_TRUE(kvo::fault(kvo::fault_id::uring_short_submit));
	EXPECT_FALSE(kvo::fault(kvo::fault_id::sync_close));
	unsetenv("KVO_IO_FAULT");
}

}  // namespace
