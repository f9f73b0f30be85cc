// Every refusal the public headers promise, one table per header: each row
// makes the call with the bad argument, in the state the refusal is about,
// and checks the exact result and that nothing else changed.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "io_harness.h"

using io_test::callback_recorder;
using kvo_test::read_file;
using kvo_test::scratch_dir;

namespace {

// kvo_process.h

// The state a row's call meets the process in.
enum class stage { blank, initialised, running, on_own_thread, ended };

// The call is a plain function pointer, so the lambdas in the table capture nothing and take the
// process as their argument. Rows about a null process ignore that argument and pass nullptr
// themselves.
struct process_refusal {
	const char *name;
	stage at;
	int (*call)(kvo_process *p);
	int result;
};

// Apart from the state and the argument a row is about, the call is well formed, so the errno can
// be put down to one cause. "sixteen-letters!" is 16 characters long, one more than a Linux thread
// name can hold beside its terminating zero.
const process_refusal kProcessRefusals[] = {
	{"init_null", stage::blank, [](kvo_process *) { return kvo_process_init(nullptr); }, -EINVAL},
	{"init_while_running", stage::running, [](kvo_process *p) { return kvo_process_init(p); }, -EBUSY},
	{"start_null", stage::blank, [](kvo_process *) { return kvo_process_start(nullptr, "x"); }, -EINVAL},
	{"start_uninitialised", stage::blank, [](kvo_process *p) { return kvo_process_start(p, "x"); }, -EINVAL},
	{"start_null_name", stage::initialised, [](kvo_process *p) { return kvo_process_start(p, nullptr); }, -EINVAL},
	{"start_empty_name", stage::initialised, [](kvo_process *p) { return kvo_process_start(p, ""); }, -EINVAL},
	{"start_name_too_long", stage::initialised, [](kvo_process *p) { return kvo_process_start(p, "sixteen-letters!"); },
	 -ENAMETOOLONG},
	{"start_while_running", stage::running, [](kvo_process *p) { return kvo_process_start(p, "again"); }, -EALREADY},
	{"start_from_own_thread", stage::on_own_thread, [](kvo_process *p) { return kvo_process_start(p, "again"); },
	 -EALREADY},
	{"start_after_end", stage::ended, [](kvo_process *p) { return kvo_process_start(p, "again"); }, -EALREADY},
	{"wait_null", stage::blank, [](kvo_process *) { return kvo_process_wait(nullptr); }, -EINVAL},
	{"wait_uninitialised", stage::blank, [](kvo_process *p) { return kvo_process_wait(p); }, -EINVAL},
	{"wait_before_start", stage::initialised, [](kvo_process *p) { return kvo_process_wait(p); }, -EINVAL},
	{"wait_from_own_thread", stage::on_own_thread, [](kvo_process *p) { return kvo_process_wait(p); }, -EDEADLK},
	{"terminate_null", stage::blank, [](kvo_process *) { return kvo_process_terminate(nullptr); }, -EINVAL},
	{"terminate_uninitialised", stage::blank, [](kvo_process *p) { return kvo_process_terminate(p); }, -EINVAL},
	{"terminate_before_start", stage::initialised, [](kvo_process *p) { return kvo_process_terminate(p); },
	 -EINVAL},
};

// Brings a new process to the row's state, makes the call there, then shows by a means that suits
// the state that the process was not disturbed. The process is waited for before the result is
// compared, because in one state the call is made on the process's own thread.
TEST(ProcessRefusals, EachReturnsItsErrnoAndChangesNothing)
{
	scratch_dir dir;
	const std::string path = dir / "process_refusals";
	for (const process_refusal &row : kProcessRefusals) {
		SCOPED_TRACE(row.name);
		callback_recorder rec;
		kvo_process p;
		// Storage that was never initialised holds anything.
		std::memset(&p, 0xa5, sizeof(p));
		kvo_file_mgr mgr{};
		kvo_file *f = nullptr;
		// An ended process has to be started first as well, so it goes through the same set-up as
		// a running one and is terminated afterwards.
		bool started = row.at == stage::running || row.at == stage::on_own_thread || row.at == stage::ended;
		if (row.at != stage::blank) {
			ASSERT_EQ(kvo_process_init(&p), 0);
		}
		if (started) {
			ASSERT_EQ(kvo_local_file_mgr_init(&mgr, &p, KVO_FILE_READ_WRITE), 0);
			ASSERT_EQ(kvo_process_start(&p, "refusals"), 0);
			// The open file gives the process something to carry out: a sync that completes later
			// is the evidence that the refused call left it working.
			f = mgr.new_file(&mgr, path.c_str());
			ASSERT_EQ(mgr.open(f), 0);
			f->done = callback_recorder::file_done;
		}
		if (row.at == stage::ended) {
			ASSERT_EQ(kvo_process_terminate(&p), 0);
			ASSERT_EQ(kvo_process_wait(&p), 0);
		}
		// Taken after all set-up, so that a difference can come only from the row's call. It is a
		// byte image for memcmp, used where no process thread is running, and is never itself
		// passed to the library.
		kvo_process before = p;

		// No row expects 1, so a call that was never made from the callback fails the comparison
		// at the end.
		int result = 1;
		if (row.at == stage::on_own_thread) {
			// Called from a done; a second sync shows the process going on.
			rec.then = [&](size_t i, const callback_recorder::call &) {
				// The first done makes the refused call and queues another sync; the second done
				// ends the process. Without that second done nothing would terminate the process,
				// and the wait below would not return.
				if (i == 0) {
					result = row.call(&p);
					mgr.sync(f);
				} else {
					kvo_process_terminate(&p);
				}
			};
			// The callback refers to locals of this loop pass, among them result, which it writes
			// on the process thread. The wait further down must therefore come before result is
			// read and before the pass ends.
			ASSERT_EQ(mgr.sync(f), 0);
		} else {
			result = row.call(&p);
		}

		switch (row.at) {
		case stage::blank:
		case stage::initialised:
		case stage::ended:
			EXPECT_EQ(std::memcmp(&p, &before, sizeof(p)), 0) << "the refused call changed the process";
			break;
		case stage::running:
			// Still running, on the thread named at the first start.
			rec.end_after(1, &p);
			// Bytes are not compared here, since the process thread may be changing them. A sync
			// that is accepted and completes is the proof instead, and its done also ends the
			// process.
			EXPECT_EQ(mgr.sync(f), 0);
			break;
		case stage::on_own_thread:
			// The second sync queued in the callback has this part covered.
			break;
		}
		// Has to follow the byte comparison, because a successful start changes the process. The
		// terminate lets the wait below return.
		if (row.at == stage::initialised) {
			// Still ready to start.
			EXPECT_EQ(kvo_process_start(&p, "refusals"), 0);
			EXPECT_EQ(kvo_process_terminate(&p), 0);
		}
		// In the ended state this is a second wait, which is expected to return 0 again.
		if (row.at != stage::blank) {
			EXPECT_EQ(kvo_process_wait(&p), 0);
		}
		EXPECT_EQ(result, row.result);
		// The last done comes from a sync made after the refused call, or made by the callback
		// right behind it. Its thread name must still be "refusals"; "again" would mean that a
		// refused start had taken effect.
		if (row.at == stage::running || row.at == stage::on_own_thread) {
			ASSERT_FALSE(rec.calls().empty());
			EXPECT_EQ(rec.calls().back().thread, "refusals");
			EXPECT_EQ(rec.calls().back().status, 0);
		}
		// The file stays null in the blank and initialised states, which never create a manager.
		if (f)
			mgr.free_file(f);
	}
}

// kvo_file.h: kvo_local_file_mgr_init

struct manager_refusal {
	const char *name;
	bool null_mgr;
	bool null_proc;
	// When false, the process keeps its 0xa5 fill and is passed to the manager's init like that.
	bool initialised;
	int access;
};

// Each row breaks one condition and keeps the others valid. The access values lie just above the
// range, below it, and at a valid mode with an extra bit set, so an init that masked off unknown
// bits would fail the last row.
const manager_refusal kManagerRefusals[] = {
	{"null_manager", true, false, true, KVO_FILE_READ_WRITE},
	{"null_process", false, true, true, KVO_FILE_READ_WRITE},
	{"uninitialised_process", false, false, false, KVO_FILE_READ_WRITE},
	{"access_above_read_write", false, false, true, KVO_FILE_READ_WRITE + 1},
	{"access_negative", false, false, true, -1},
	{"access_with_open_flags", false, false, true, KVO_FILE_READ_WRITE | 0100 /* O_CREAT */},
};

TEST(FileRefusals, ManagerInitReturnsEinvalAndTouchesNeitherArgument)
{
	for (const manager_refusal &row : kManagerRefusals) {
		SCOPED_TRACE(row.name);
		kvo_process p;
		std::memset(&p, 0xa5, sizeof(p));
		if (row.initialised) {
			ASSERT_EQ(kvo_process_init(&p), 0);
		}
		kvo_file_mgr mgr;
		// A fill that differs from the process's, so zeroing the manager or storing single fields
		// in it shows up in the comparison.
		std::memset(&mgr, 0x5a, sizeof(mgr));
		kvo_process p_before = p;
		kvo_file_mgr mgr_before = mgr;
		EXPECT_EQ(kvo_local_file_mgr_init(row.null_mgr ? nullptr : &mgr, row.null_proc ? nullptr : &p, row.access),
			  -EINVAL);
		EXPECT_EQ(std::memcmp(&mgr, &mgr_before, sizeof(mgr)), 0) << "the manager was written";
		EXPECT_EQ(std::memcmp(&p, &p_before, sizeof(p)), 0) << "the process was changed";
	}
}

// kvo_file.h: the operations of both managers

// What a row's call works on: an open file of kContent with one request.
struct target {
	kvo_file_mgr *mgr;
	kvo_file *file;
	kvo_file_req *req;
	char *buf;
};

const char kContent[] = "0123456789";
// Four bytes starting at kLargestOffset - 2 would occupy max-2, max-1, max and max+1, so the last
// one falls outside. The sum does not wrap in uint64_t, and the rows of size 0 show that the
// offset is checked even when there is nothing to transfer.
constexpr uint64_t kLargestOffset = INT64_MAX;
// A pointer result turned into the rows' int: null is the refusal.
constexpr int kNull = INT_MIN;
// INT_MIN is no negated errno, so a null pointer cannot be confused with another refusal. A
// non-null pointer becomes 0 and fails the row.
int null_or(const void *p) { return p == nullptr ? kNull : 0; }

// What the asynchronous manager has in flight when the call is made (the
// process not yet started, so it stays in flight), or whether its process
// has ended.
enum class before { nothing, req_write, file_sync, ended };
// Whose status the refusal is about.
enum class subject { none, file, req };

struct file_refusal {
	// Also the name of the row's file in the scratch directory, so it must be usable as a file
	// name and not empty.
	const char *name;
	before state;  // not nothing: the asynchronous manager only
	subject who;
	// Captures nothing; whatever the call needs comes through the target.
	int (*call)(const target &t);
	int result;
	// The asynchronous manager accepts the call (0) and done brings result.
	bool through_done;
	// Sets the subject's status to result; otherwise leaves it as it was.
	bool sets_status;
};

// A bad transfer argument is reported in the request's status, and by the asynchronous manager
// through done. A call that meets an operation in flight gets -EBUSY back and must leave the
// status alone, as it belongs to that operation. After the end, -ESHUTDOWN is both returned and
// stored, with no done. The oversized rows pass small buffers, so they rely on the size being
// refused before any byte is touched.
const file_refusal kFileRefusals[] = {
	{"new_file_null_manager", before::nothing, subject::none,
	 [](const target &t) { return null_or(t.mgr->new_file(nullptr, "x")); }, kNull, false, false},
	{"new_file_null_name", before::nothing, subject::none,
	 [](const target &t) { return null_or(t.mgr->new_file(t.mgr, nullptr)); }, kNull, false, false},
	{"new_req_null_interface", before::nothing, subject::none,
	 [](const target &t) { return null_or(t.file->io->new_req(nullptr)); }, kNull, false, false},
	{"open_null", before::nothing, subject::none, [](const target &t) { return t.mgr->open(nullptr); }, -EINVAL,
	 false, false},
	{"open_already_open", before::nothing, subject::file, [](const target &t) { return t.mgr->open(t.file); },
	 -EBUSY, false, true},
	{"sync_null", before::nothing, subject::none, [](const target &t) { return t.mgr->sync(nullptr); }, -EINVAL,
	 false, false},
	{"close_null", before::nothing, subject::none, [](const target &t) { return t.mgr->close(nullptr); }, -EINVAL,
	 false, false},
	{"read_null_request", before::nothing, subject::none,
	 [](const target &t) { return t.file->io->read(nullptr, t.buf, 4, 0); }, -EINVAL, false, false},
	{"write_null_request", before::nothing, subject::none,
	 [](const target &t) { return t.file->io->write(nullptr, "abcd", 4, 0); }, -EINVAL, false, false},
	{"read_null_buffer", before::nothing, subject::req,
	 [](const target &t) { return t.file->io->read(t.req, nullptr, 4, 0); }, -EINVAL, true, true},
	{"write_null_buffer", before::nothing, subject::req,
	 [](const target &t) { return t.file->io->write(t.req, nullptr, 4, 0); }, -EINVAL, true, true},
	{"read_more_than_status_counts", before::nothing, subject::req,
	 [](const target &t) { return t.file->io->read(t.req, t.buf, size_t(INT_MAX) + 1, 0); }, -EINVAL, true, true},
	{"write_more_than_status_counts", before::nothing, subject::req,
	 [](const target &t) { return t.file->io->write(t.req, "abcd", size_t(INT_MAX) + 1, 0); }, -EINVAL, true,
	 true},
	{"read_past_largest_offset", before::nothing, subject::req,
	 [](const target &t) { return t.file->io->read(t.req, t.buf, 4, kLargestOffset - 2); }, -EINVAL, true, true},
	{"write_past_largest_offset", before::nothing, subject::req,
	 [](const target &t) { return t.file->io->write(t.req, "abcd", 4, kLargestOffset - 2); }, -EINVAL, true, true},
	{"read_nothing_past_largest_offset", before::nothing, subject::req,
	 [](const target &t) { return t.file->io->read(t.req, t.buf, 0, kLargestOffset + 1); }, -EINVAL, true, true},
	{"write_nothing_past_largest_offset", before::nothing, subject::req,
	 [](const target &t) { return t.file->io->write(t.req, "", 0, UINT64_MAX); }, -EINVAL, true, true},
	{"read_while_request_in_flight", before::req_write, subject::req,
	 [](const target &t) { return t.file->io->read(t.req, t.buf, 4, 0); }, -EBUSY, false, false},
	{"write_while_request_in_flight", before::req_write, subject::req,
	 [](const target &t) { return t.file->io->write(t.req, "abcd", 4, 0); }, -EBUSY, false, false},
	{"open_while_sync_in_flight", before::file_sync, subject::file, [](const target &t) { return t.mgr->open(t.file); },
	 -EBUSY, false, false},
	{"sync_while_sync_in_flight", before::file_sync, subject::file, [](const target &t) { return t.mgr->sync(t.file); },
	 -EBUSY, false, false},
	{"close_while_sync_in_flight", before::file_sync, subject::file,
	 [](const target &t) { return t.mgr->close(t.file); }, -EBUSY, false, false},
	{"read_after_terminate", before::ended, subject::req,
	 [](const target &t) { return t.file->io->read(t.req, t.buf, 4, 0); }, -ESHUTDOWN, false, true},
	{"write_after_terminate", before::ended, subject::req,
	 [](const target &t) { return t.file->io->write(t.req, "abcd", 4, 0); }, -ESHUTDOWN, false, true},
	{"sync_after_terminate", before::ended, subject::file, [](const target &t) { return t.mgr->sync(t.file); },
	 -ESHUTDOWN, false, true},
	{"close_after_terminate", before::ended, subject::file, [](const target &t) { return t.mgr->close(t.file); },
	 -ESHUTDOWN, false, true},
};

// Each manager: the synchronous one, and the asynchronous one on either
// backend.
class FileRefusals : public io_test::ProcessTest {
protected:
	bool synchronous() const { return std::string(GetParam()) == "sync"; }
	void SetUp() override
	{
		// "sync" is not a backend name, so it must not reach KVO_IO_BACKEND or the probe for the
		// ring.
		if (!synchronous())
			ProcessTest::SetUp();
	}
	void TearDown() override
	{
		if (!synchronous())
			ProcessTest::TearDown();
	}
};

// Rows without a subject get 0 both before and after the call, so the status check holds for them
// without a special case.
int status_of(const target &t, subject who)
{
	return who == subject::file ? t.file->status : who == subject::req ? t.req->status : 0;
}

// The asynchronous manager is bound to a process that is not yet started, so the row's call meets
// a fixed state and its immediate effects can be read without a race. The process then runs to its
// end, and the number of dones shows whether the call was accepted.
TEST_P(FileRefusals, EachReturnsItsErrnoAndLosesNothing)
{
	for (const file_refusal &row : kFileRefusals) {
		// The other states need a process, which the synchronous manager does not have.
		if (synchronous() && row.state != before::nothing)
			continue;
		SCOPED_TRACE(std::string(row.name) + " on " + GetParam());
		scratch_dir dir;
		const std::string path = dir / row.name;
		// The temporary stream is destroyed at the end of this statement, so the content is in the
		// file before the manager opens it.
		std::ofstream(path.c_str()) << kContent;
		callback_recorder rec;
		kvo_file_mgr *mgr = g_local_file_mgr_sync;
		if (!synchronous()) {
			begin(KVO_FILE_READ_WRITE, false);
			mgr = &mgr_;
		}
		// Seven dashes and the terminating zero fill the array, so a read that delivered even one
		// digit would break the string comparison below.
		char buf[8] = "-------";
		target t{mgr, mgr->new_file(mgr, path.c_str()), nullptr, buf};
		ASSERT_NE(t.file, nullptr);
		ASSERT_EQ(mgr->open(t.file), 0);
		t.req = t.file->io->new_req(t.file->io);
		ASSERT_NE(t.req, nullptr);
		t.req->done = callback_recorder::req_done;
		t.file->done = callback_recorder::file_done;

		// What is in flight rewrites what the file holds, so its contents
		// stay kContent whatever happens.
		size_t in_flight = 0;
		// The final status of the operation in flight: 4 for the write of "0123", 0 for the sync.
		int in_flight_status = 0;
		switch (row.state) {
		case before::nothing:
			break;
		case before::req_write:
			ASSERT_EQ(t.file->io->write(t.req, kContent, 4, 0), 0);
			in_flight = 1;
			in_flight_status = 4;
			break;
		case before::file_sync:
			ASSERT_EQ(mgr->sync(t.file), 0);
			in_flight = 1;
			break;
		// The file was opened before the process ended, so the refusal comes from the ended
		// process and not from a file that is not open.
		case before::ended:
			ASSERT_EQ(kvo_process_start(&proc_, "io-test"), 0);
			ASSERT_EQ(kvo_process_terminate(&proc_), 0);
			ASSERT_EQ(kvo_process_wait(&proc_), 0);
			break;
		}

		// Read after the state is set up, because starting an operation may itself have changed
		// the status.
		int status_before = status_of(t, row.who);
		bool async_done = !synchronous() && row.through_done;
		EXPECT_EQ(row.call(t), async_done ? 0 : row.result);
		// An accepted call brings its result with done, so its status is looked at after the
		// process has run.
		if (!async_done) {
			EXPECT_EQ(status_of(t, row.who), row.sets_status ? row.result : status_before)
				<< "status right after the call";
		}

		if (!synchronous() && row.state != before::ended) {
			// For a refused call made during a write this is 1, the write's own done; for an
			// accepted call with nothing in flight it is also 1; for a plain refusal it is 0.
			size_t dones = in_flight + (async_done ? 1 : 0);
			if (dones > 0) {
				// Set before the start, since the completion may arrive as soon as the process
				// runs.
				rec.end_after(dones, &proc_);
				ASSERT_EQ(kvo_process_start(&proc_, "io-test"), 0);
			} else {
				// No done is due that could end the process, so it is terminated from here.
				ASSERT_EQ(kvo_process_start(&proc_, "io-test"), 0);
				ASSERT_EQ(kvo_process_terminate(&proc_), 0);
			}
			ASSERT_EQ(kvo_process_wait(&proc_), 0);
			EXPECT_EQ(rec.calls().size(), dones) << "no done for a refused call, one for an accepted one";
			if (async_done) {
				EXPECT_EQ(rec.status(t.req), row.result);
			}
			// The refused call must not have left -EBUSY behind: the status ends as 4 or 0,
			// whichever the earlier operation brings.
			if (in_flight) {
				EXPECT_EQ(status_of(t, row.who), in_flight_status) << "the operation in flight kept its status";
			}
		}
		EXPECT_TRUE(rec.calls().empty() || !synchronous()) << "the synchronous manager never calls done";
		EXPECT_STREQ(buf, "-------") << "the buffer was written";
		t.req->io->free_req(t.req);
		mgr->free_file(t.file);
		// The write rows offer "abcd" or nothing, so a refused write that was carried out at
		// offset 0 would show as "abcd456789".
		EXPECT_EQ(read_file(path), kContent);
	}
}

// "sync" selects the synchronous manager and runs the rows that need nothing in flight; the other
// two values are passed on as KVO_IO_BACKEND and run the whole table.
INSTANTIATE_TEST_SUITE_P(Managers, FileRefusals, ::testing::Values("sync", "uring", "threads"));

}  // namespace
