// Shared pieces of the library's process and manager tests.
#pragma once

#include <kvo_diag.h>
#include <kvo_file.h>
#include <kvo_process.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "callback_recorder.h"
#include "scratch_dir.h"
#include "uring_probe.h"

#if defined(KVO_IO_FAULT_INJECTION) && KVO_IO_FAULT_INJECTION
#include "aio/test_hooks.h"
#endif

namespace io_test {

using kvo_test::callback_recorder;

#if defined(KVO_IO_FAULT_INJECTION) && KVO_IO_FAULT_INJECTION
// Where the loop had the last operation of a request, or a file's own sync
// or close, carried out: "ring", "threads", "process" (inline on the
// process's thread) or "none" (finished before it reached a backend). Only
// the fault-hook build keeps it.
inline std::string runner_name(kvo::op_runner r)
{
	switch (r) {
	case kvo::op_runner::ring:
		return "ring";
	case kvo::op_runner::threads:
		return "threads";
	case kvo::op_runner::process:
		return "process";
	case kvo::op_runner::none:
		break;
	}
	return "none";
}
inline std::string ran_on(kvo_file_req *q) { return runner_name(kvo::last_runner(q)); }
inline std::string ran_on(kvo_file *f) { return runner_name(kvo::last_runner(f)); }
#endif

// A process with an asynchronous manager, started under the backend the
// test is parameterised with.
class ProcessTest : public ::testing::TestWithParam<const char *> {
protected:
	void SetUp() override
	{
		KVO_SKIP_IF_URING_REFUSED(GetParam());
		setenv("KVO_IO_BACKEND", GetParam(), 1);
	}
	void TearDown() override { unsetenv("KVO_IO_BACKEND"); }

	// Initialises, binds the manager and (unless told not to) starts.
	void begin(int access = KVO_FILE_READ_WRITE, bool start = true)
	{
		ASSERT_EQ(kvo_process_init(&proc_), 0);
		ASSERT_EQ(kvo_local_file_mgr_init(&mgr_, &proc_, access), 0);
		if (start) {
			ASSERT_EQ(kvo_process_start(&proc_, "io-test"), 0);
		}
	}

	kvo_file *open_file(const std::string &path)
	{
		kvo_file *f = mgr_.new_file(&mgr_, path.c_str());
		EXPECT_NE(f, nullptr);
		EXPECT_EQ(mgr_.open(f), 0);
		EXPECT_EQ(f->status, 0);
		return f;
	}

	// The runner the parameter's backend carries operations out on.
	std::string runner() const { return std::string(GetParam()) == "uring" ? "ring" : "threads"; }

	kvo_process proc_{};
	kvo_file_mgr mgr_{};
};

}  // namespace io_test
