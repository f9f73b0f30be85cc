// Faults that the test double of the library injects, so the programs'
// checks that a working file system never trips can be made to trip. Only a
// build with KVO_IO_FAULT_INJECTION has them; the real library compiles every
// hook to false.
#pragma once

#if defined(KVO_IO_FAULT_INJECTION) && KVO_IO_FAULT_INJECTION
#include <cstdlib>
#include <cstring>

namespace kvo {
// True when KVO_IO_FAULT, a comma-separated list, names this fault.
inline bool fault(const char *name)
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
#else
namespace kvo {
constexpr bool fault(const char *) { return false; }
}  // namespace kvo
#endif
