// The trace printer behind kvo_trace. The exported entry point sits in a
// file of its own (trace_entry.cc) so that a test double of the library can
// put its own kvo_trace in front and still print through this one.
#pragma once

#include <kvo_diag.h>

#include <cstdarg>

namespace kvo {

// Prints one trace line on stderr when level or the trace list selects loc.
// Marked as taking a printf format, so callers' formats are checked and the
// forwarding to vsnprintf is not taken for a non-literal format.
void trace_vprint(int level, kvo_location *loc, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));

}  // namespace kvo
