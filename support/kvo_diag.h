/* Failure reports and trace messages of libkvo_io.
 *
 * Every check and trace site owns one static, writable kvo_location; the
 * library keeps its per-site state in the last word, so sites must never
 * share a record. KVO_CHECK and KVO_TRACE below create that record for you.
 *
 * Error convention of the whole library: functions that can fail return an
 * int, 0 for success and a negative errno value for failure; objects carry an
 * int status, negative (a negated errno) for failure. errno itself is never
 * part of the interface.
 */
#ifndef KVO_DIAG_H
#define KVO_DIAG_H

#include <stddef.h>
#include <stdint.h>

#include "kvo_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Names one check or trace site; defined static by the program, one per site. */
typedef struct kvo_location {
	const char *file;   /* source file name as the compiler gives it */
	const char *func;   /* enclosing function */
	int line;           /* line of the site */
	uint64_t state;     /* starts at 0; owned by the library (failure count, trace selection) */
} kvo_location;

KVO_STATIC_ASSERT(offsetof(kvo_location, file) == 0 && offsetof(kvo_location, func) == 8, "names lead");
KVO_STATIC_ASSERT(offsetof(kvo_location, line) == 16 && offsetof(kvo_location, state) == 24, "line, then state");
KVO_STATIC_ASSERT(sizeof(kvo_location) == 32, "four words");

/* Trace level: a site traces when __kvo_log_level reaches it or trace_list selects it. */
#define KVO_LOG_TRACE 7

/* Log level, set by the library from KVO_LOG_LEVEL; programs only read it. */
extern int __kvo_log_level;
/* Non-null exactly when KVO_TRACE_LIST names sites to trace; programs only test it against null. */
extern const char *trace_list;
/* Non-zero: processes count and time their file operations and report them when they end. */
extern int __kvo_profiler_enabled;

/* Reports a failed check at loc and counts it in loc->state. Returns, unless
 * KVO_ABORT_ON_BUG is set; a run with any failure never exits with status 0. */
void kvo_bug_at(kvo_location *loc);

/* Prints one trace line naming loc when level or trace_list selects the site. */
void kvo_trace(int level, kvo_location *loc, const char *fmt, ...)
#if defined(__GNUC__)
	__attribute__((format(printf, 3, 4)))
#endif
	;

/* Number of failed checks reported so far in this process. */
uint64_t kvo_bug_count(void);

#define KVO_LOCATION_INIT_ { __FILE__, __func__, __LINE__, 0 }

/* One expectation: reports this statement's own site when cond is false. */
#define KVO_CHECK(cond)                                                    \
	do {                                                               \
		if (__builtin_expect(!(cond), 0)) {                        \
			static kvo_location kvo_check_loc_ =               \
				KVO_LOCATION_INIT_;                        \
			kvo_bug_at(&kvo_check_loc_);                       \
		}                                                          \
	} while (0)

/* One trace site at level 7: arguments are evaluated only when the level or
 * the trace list is set, so a quiet run pays one or two loads per site. */
#define KVO_TRACE(...)                                                     \
	do {                                                               \
		if (__kvo_log_level >= KVO_LOG_TRACE || trace_list != NULL) { \
			static kvo_location kvo_trace_loc_ =               \
				KVO_LOCATION_INIT_;                        \
			kvo_trace(KVO_LOG_TRACE, &kvo_trace_loc_,          \
				  __VA_ARGS__);                            \
		}                                                          \
	} while (0)

#ifdef __cplusplus
}
#endif

#endif /* KVO_DIAG_H */
