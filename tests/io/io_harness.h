// Shared pieces of the library's process and manager tests.
#pragma once

#include <kvo_diag.h>
#include <kvo_file.h>
#include <kvo_process.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "process.h"
#include "uring_probe.h"

namespace io_test {

using kvo_test::uring_allowed;

// A fresh path in the test's temporary directory, removed when it goes.
class temp_path {
public:
	explicit temp_path(const char *stem)
	{
		const char *tmp = std::getenv("TMPDIR");
		path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvo_io_test." + std::to_string(getpid()) + "." +
			stem;
		::unlink(path_.c_str());
	}
	~temp_path() { ::unlink(path_.c_str()); }
	const char *c_str() const { return path_.c_str(); }

private:
	std::string path_;
};

// A process with an asynchronous manager, started under the backend the
// test is parameterised with.
class ProcessTest : public ::testing::TestWithParam<const char *> {
protected:
	void SetUp() override
	{
		if (std::string(GetParam()) == "uring" && !uring_allowed())
			GTEST_SKIP() << "io_uring is not allowed on this machine";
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

	kvo_file *open_file(const temp_path &path)
	{
		kvo_file *f = mgr_.new_file(&mgr_, path.c_str());
		EXPECT_NE(f, nullptr);
		EXPECT_EQ(mgr_.open(f), 0);
		EXPECT_EQ(f->status, 0);
		return f;
	}

	// Where the process carried out its operations.
	void expect_backend_used()
	{
		kvo::backend_counts c = kvo::process_backend_counts(&proc_);
		if (std::string(GetParam()) == "uring") {
			EXPECT_GT(c.ring, 0u);
			EXPECT_EQ(c.threads, 0u);
		} else {
			EXPECT_EQ(c.ring, 0u);
			EXPECT_GT(c.threads, 0u);
		}
	}

	kvo_process proc_{};
	kvo_file_mgr mgr_{};
};

}  // namespace io_test
