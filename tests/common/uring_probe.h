// Whether the library has io_uring and this machine lets a program set one
// up; tests of the ring skip where either is missing.
#pragma once

#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace kvo_test {

inline bool uring_allowed()
{
#if !(defined(KVO_TEST_LIBURING) && KVO_TEST_LIBURING)
	return false;  // the library was built without liburing
#endif
	io_uring_params p{};
	long fd = syscall(__NR_io_uring_setup, 1, &p);
	if (fd < 0)
		return false;
	close(static_cast<int>(fd));
	return true;
}

// Whether a test that runs on backend (a KVO_IO_BACKEND value) needs a ring
// this machine will not give it.
inline bool uring_refused_for(const char *backend)
{
	return std::strcmp(backend, "uring") == 0 && !uring_allowed();
}

}  // namespace kvo_test

// For a GoogleTest test's body or SetUp: skips the test when it runs on
// backend and that is a ring this machine refuses.
#define KVO_SKIP_IF_URING_REFUSED(backend)                                        \
	do {                                                                      \
		if (::kvo_test::uring_refused_for(backend))                       \
			GTEST_SKIP() << "io_uring is not allowed on this machine"; \
	} while (0)
