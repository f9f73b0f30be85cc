// Faults that the test double of the library injects, so the programs'
// checks that a working file system never trips can be made to trip. Only
// the fault-hook build (KVO_IO_FAULT_INJECTION) has them, and their switch
// lives in the test-support library; the shipped library compiles every hook
// to false.
#pragma once

namespace kvo {
#if defined(KVO_IO_FAULT_INJECTION) && KVO_IO_FAULT_INJECTION
// True when the fault named name is switched on.
bool fault(const char *name);
// The errno the fault named name is switched on with ("name=ENOMEM"),
// otherwise when it is switched on without one, 0 when it is off.
int fault_errno(const char *name, int otherwise);
#else
constexpr bool fault(const char *) { return false; }
constexpr int fault_errno(const char *, int) { return 0; }
#endif
}  // namespace kvo
