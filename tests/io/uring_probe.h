// Whether this machine lets a program set up an io_uring at all; tests of
// the ring skip where it does not.
#pragma once

#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kvo_test {

inline bool uring_allowed()
{
	io_uring_params p{};
	long fd = syscall(__NR_io_uring_setup, 1, &p);
	if (fd < 0)
		return false;
	close(static_cast<int>(fd));
	return true;
}

}  // namespace kvo_test
