/* A program built against the diagnostics header alone, compiled both as C
 * and as C++, whose behaviour the diagnostics tests judge from outside.
 *
 *   probe pass          no check fails
 *   probe two-checks    two alike checks fail in one function
 *   probe repeat N      one check fails N times
 *   probe trace N       one trace site reached N times; prints how often its
 *                       arguments were evaluated
 *   probe exit-code N   one check fails, then exit(N)
 */
#include <kvo_diag.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int g_evaluations;

static int counted_argument(int i)
{
	g_evaluations++;
	return i;
}

static void two_checks(int x)
{
	KVO_CHECK(x == 1);
	KVO_CHECK(x == 1);
}

static void repeat(long n)
{
	for (long i = 0; i < n; i++)
		KVO_CHECK(i < 0);
}

static void traced(long n)
{
	for (long i = 0; i < n; i++)
		/* diag_test names this site by its line, 41. */
		KVO_TRACE("reach %d", counted_argument((int)i));
}

int main(int argc, char **argv)
{
	const char *mode = argc > 1 ? argv[1] : "pass";
	long n = argc > 2 ? atol(argv[2]) : 0;
	if (strcmp(mode, "two-checks") == 0)
		two_checks(0);
	else if (strcmp(mode, "repeat") == 0)
		repeat(n);
	else if (strcmp(mode, "trace") == 0)
		traced(n);
	else if (strcmp(mode, "settings") == 0) {
		/* What the library made of its settings, then two failed checks. */
		printf("log %d list %s profile %d\n", __kvo_log_level, trace_list ? trace_list : "(null)",
		       __kvo_profiler_enabled);
		fflush(stdout);
		two_checks(0);
	} else if (strcmp(mode, "exit-code") == 0) {
		two_checks(0);
		exit((int)n);
	} else if (strcmp(mode, "pass") != 0)
		return 64;
	printf("evaluations %d\n", g_evaluations);
	return 0;
}
