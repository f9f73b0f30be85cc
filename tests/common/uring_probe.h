// Whether the library has io_uring and this machine lets a program set one
// up; tests of the ring skip where either is missing.
#pragma once

#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <unistd.h>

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

}  // namespace kvo_test
