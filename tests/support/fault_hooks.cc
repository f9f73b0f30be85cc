// The switch behind the fault-hook build's kvo::fault: KVO_IO_FAULT, a
// comma-separated list of fault names, read at each call so one test process
// can turn faults on and off between cases.
#include <cstdlib>
#include <cstring>

#include "fault.h"

namespace kvo {

bool fault(const char *name)
{
	const char *v = std::getenv("KVO_IO_FAULT");
	size_t n = std::strlen(name);
	for (const char *p = v; p && *p;) {
		const char *end = std::strchr(p, ',');
		size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
		if (len == n && std::strncmp(p, name, n) == 0)
			return true;
		p = end ? end + 1 : nullptr;
	}
	return false;
}

}  // namespace kvo
