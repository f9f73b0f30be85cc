/* LD_PRELOAD shim that makes a program seeded from gettimeofday replayable.
 *
 * Recording (KVO_REPLAY_TIME unset): every call answers the real time; the
 * first answer is printed once on stderr as the exact setting that replays it.
 * Replaying (KVO_REPLAY_TIME=SECONDS.MICROSECONDS, six digits after the dot):
 * every call answers that time. A malformed setting stops the program at once
 * with a message, since a run on the wrong seed would replay nothing.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

typedef int (*gettimeofday_fn)(struct timeval *, void *);

static int g_replaying;
static struct timeval g_replay;

static int parse_replay(const char *s, struct timeval *out)
{
	const char *dot = strchr(s, '.');
	if (dot == NULL || dot == s || strlen(dot + 1) != 6)
		return -1;
	long long sec = 0;
	for (const char *p = s; p < dot; p++) {
		if (*p < '0' || *p > '9' || sec > 1000000000000LL)
			return -1;
		sec = sec * 10 + (*p - '0');
	}
	long usec = 0;
	for (const char *p = dot + 1; *p; p++) {
		if (*p < '0' || *p > '9')
			return -1;
		usec = usec * 10 + (*p - '0');
	}
	out->tv_sec = (time_t)sec;
	out->tv_usec = (suseconds_t)usec;
	return 0;
}

__attribute__((constructor)) static void read_setting(void)
{
	const char *v = getenv("KVO_REPLAY_TIME");
	if (v == NULL)
		return;
	if (parse_replay(v, &g_replay) != 0) {
		fprintf(stderr, "replay_time: KVO_REPLAY_TIME=\"%s\" is not SECONDS.MICROSECONDS "
				"(six digits after the dot); not running\n", v);
		_exit(2);
	}
	g_replaying = 1;
}

EXPORT int gettimeofday(struct timeval *tv, void *tz)
{
	if (g_replaying) {
		*tv = g_replay;
		if (tz != NULL)
			memset(tz, 0, 2 * sizeof(int)); /* struct timezone: two ints */
		return 0;
	}
	static gettimeofday_fn real;
	if (real == NULL)
		real = (gettimeofday_fn)dlsym(RTLD_NEXT, "gettimeofday");
	if (real == NULL) {
		errno = ENOSYS;
		return -1;
	}
	int r = real(tv, tz);
	static int printed;
	if (r == 0 && !__atomic_exchange_n(&printed, 1, __ATOMIC_RELAXED))
		fprintf(stderr, "replay with: KVO_REPLAY_TIME=%lld.%06ld\n", (long long)tv->tv_sec,
			(long)tv->tv_usec);
	return r;
}
