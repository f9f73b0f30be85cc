// The switch behind the fault-hook build's kvo::fault: KVO_IO_FAULT, a
// comma-separated list of fault names, each optionally with the errno it
// fails with ("uring-setup=ENOMEM"), read at each call so one test process
// can turn faults on and off between cases.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aio/fault.h"

namespace kvo {

namespace {

// The entry of KVO_IO_FAULT for name: false when absent, else true with
// value set to what follows '=' (empty when nothing does).
bool find(const char *name, std::string &value)
{
	const char *v = std::getenv("KVO_IO_FAULT");
	size_t n = std::strlen(name);
	for (const char *p = v; p && *p;) {
		const char *end = std::strchr(p, ',');
		size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
		if (len >= n && std::strncmp(p, name, n) == 0 && (len == n || p[n] == '=')) {
			value = len == n ? "" : std::string(p + n + 1, len - n - 1);
			return true;
		}
		p = end ? end + 1 : nullptr;
	}
	return false;
}

}  // namespace

bool fault(const char *name)
{
	std::string value;
	return find(name, value);
}

int fault_errno(const char *name, int otherwise)
{
	std::string value;
	if (!find(name, value))
		return 0;
	if (value.empty())
		return otherwise;
	for (int err = 1; err < 4096; err++) {
		const char *known = strerrorname_np(err);
		if (known != nullptr && value == known)
			return err;
	}
	// A name the C library does not know is a mistake in the test: failing
	// with a generic error would hide it.
	std::abort();
}

}  // namespace kvo
