/*
 * Packs the variadic arguments into a va_list for trace_vprint, which filters and prints.
 */
#include <kvo_diag.h>

#include <cstdarg>

#include "export.h"
#include "trace.h"

extern "C" KVO_EXPORT void kvo_trace(int level, kvo_location *loc, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	kvo::trace_vprint(level, loc, fmt, ap);
	va_end(ap);
}
