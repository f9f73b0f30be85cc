/* kvo-campaign-run: runs one program of a campaign and judges the run.
 *
 *   kvo-campaign-run --run N --dir DIR [--lib DIR] [--preload LIB]...
 *                    [--replay-time S.U] [--time-limit SECONDS] [--scratch]
 *                    [--keep-empty] [--settings K=V...] [--calls FILE] -- PROGRAM [ARGS...]
 *
 * Creates DIR, runs PROGRAM with its standard output and error in DIR/stdout
 * and DIR/stderr (in DIR/work, a fresh directory, with --scratch), with the
 * caller's environment plus: --lib in front of LD_LIBRARY_PATH, the --preload
 * libraries (in order) in front of LD_PRELOAD, KVO_REPLAY_TIME, and
 * KVO_CAMPAIGN_SITES naming DIR/sites for the recorder, the library settings
 * --settings gives (KEY=VALUE entries separated by the byte 0x1f, or "-" for
 * none) and, with --calls, KVO_CAMPAIGN_CALLS naming FILE for the call
 * recorder of a comparison (FILE is the caller's: a file in DIR goes with it). A run that outlives
 * the time limit gets SIGTERM, then SIGKILL two seconds later; the whole
 * process group of the program is signalled.
 *
 * A run fails when it recorded a failed check, exited non-zero, died by a
 * signal, timed out, or never loaded the recorder (no DIR/sites). A passed
 * run's DIR is removed (emptied, with --keep-empty). Then one line goes to
 * standard output, written at once:
 *
 *   kvo-campaign-result run=N pass=0|1 exit=E signal=S timeout=0|1 record=0|1 ms=T cpu_us=C rss_kb=R calls=D host=H
 *
 * kvo-campaign reads the fields by name (kvo_campaign/runner.py); host is
 * last and takes the rest of the line. exit is -1 when the program died by a
 * signal. cpu_us is the program's user and system time in microseconds and rss_kb its peak
 * resident set, from its resource usage; calls is the call record's
 * "COUNT:DIGEST" from its end line, or "-" without --calls or when the
 * program did not exit normally. This program exits 0 once that line is written, 2 on a usage or
 * set-up error, and 128+SIG when it is itself ended by SIGINT, SIGTERM or
 * SIGHUP, or by the end of its parent (after killing the program, and without
 * a result line: the run did not happen).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxPreload = 8 };

__attribute__((format(printf, 1, 2), noreturn)) static void die(const char *fmt, ...);

static void die(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fprintf(stderr, "kvo-campaign-run: ");
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	fputc('\n', stderr);
	exit(2);
}

static char *absolute(const char *path)
{
	char *r = realpath(path, NULL);
	if (r == NULL)
		die("cannot resolve %s", path);
	return r;
}

static char *joined(const char *a, const char *sep, const char *b)
{
	size_t n = strlen(a) + strlen(sep) + strlen(b) + 1;
	char *s = malloc(n);
	if (s == NULL)
		die("%s", "out of memory");
	snprintf(s, n, "%s%s%s", a, sep, b);
	return s;
}

/* Puts value in front of the colon- or space-separated list in variable name. */
static void prepend_env(const char *name, const char *value, const char *sep)
{
	const char *old = getenv(name);
	char *v = (old != NULL && old[0] != '\0') ? joined(value, sep, old) : joined(value, "", "");
	setenv(name, v, 1);
	free(v);
}

static double now_s(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int remove_entry(const char *path, const struct stat *st, int type, struct FTW *ftw)
{
	(void)st;
	(void)type;
	(void)ftw;
	remove(path);
	return 0;
}

static void remove_tree(const char *dir, int keep_top)
{
	if (!keep_top) {
		nftw(dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
		return;
	}
	/* Remove what is inside dir, then re-create dir itself. */
	nftw(dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
	mkdir(dir, 0755);
}

/* Sets each KEY=VALUE of a --settings list; "-" is the empty list. */
static void set_settings(const char *list)
{
	if (strcmp(list, "-") == 0)
		return;
	char *copy = joined(list, "", "");
	for (char *entry = strtok(copy, "\x1f"); entry != NULL; entry = strtok(NULL, "\x1f")) {
		char *eq = strchr(entry, '=');
		if (eq == NULL || eq == entry)
			die("bad --settings entry %s", entry);
		*eq = '\0';
		setenv(entry, eq + 1, 1);
	}
	free(copy);
}

/* "COUNT:DIGEST" of the call record's end line, or "-" when it has none. */
static void calls_digest(const char *path, char *out, size_t room)
{
	snprintf(out, room, "-");
	FILE *f = fopen(path, "r");
	if (f == NULL)
		return;
	char line[256];
	unsigned long long n;
	char digest[32];
	while (fgets(line, sizeof(line), f) != NULL)
		if (sscanf(line, "end %llu %16[0-9a-f]", &n, digest) == 2)
			snprintf(out, room, "%llu:%s", n, digest);
	fclose(f);
}

/* mkdir -p */
static int mkdir_p(const char *path)
{
	char *p = joined(path, "", "");
	for (char *s = p + 1; *s; s++) {
		if (*s != '/')
			continue;
		*s = '\0';
		if (mkdir(p, 0755) != 0 && errno != EEXIST) {
			free(p);
			return -1;
		}
		*s = '/';
	}
	int r = mkdir(p, 0755) != 0 && errno != EEXIST ? -1 : 0;
	free(p);
	return r;
}

int main(int argc, char **argv)
{
	const char *run = NULL, *dir_arg = NULL, *lib = NULL, *replay = NULL, *settings = NULL, *calls_arg = NULL;
	const char *preload[kMaxPreload];
	int nr_preload = 0, scratch = 0, keep_empty = 0;
	double limit = 600;
	int i;
	for (i = 1; i < argc; i++) {
		const char *a = argv[i];
		if (strcmp(a, "--") == 0) {
			i++;
			break;
		}
		if (strcmp(a, "--scratch") == 0) {
			scratch = 1;
			continue;
		}
		if (strcmp(a, "--keep-empty") == 0) {
			keep_empty = 1;
			continue;
		}
		if (i + 1 >= argc)
			die("%s needs a value", a);
		const char *v = argv[++i];
		if (strcmp(a, "--run") == 0)
			run = v;
		else if (strcmp(a, "--dir") == 0)
			dir_arg = v;
		else if (strcmp(a, "--lib") == 0)
			lib = v;
		else if (strcmp(a, "--replay-time") == 0)
			replay = v;
		else if (strcmp(a, "--settings") == 0)
			settings = v;
		else if (strcmp(a, "--calls") == 0)
			calls_arg = v;
		else if (strcmp(a, "--time-limit") == 0) {
			char *end;
			limit = strtod(v, &end);
			if (*end != '\0' || !(limit > 0))
				die("bad --time-limit %s", v);
		} else if (strcmp(a, "--preload") == 0) {
			if (nr_preload == kMaxPreload)
				die("%s", "too many --preload");
			preload[nr_preload++] = v;
		} else
			die("unknown option %s", a);
	}
	if (run == NULL || dir_arg == NULL || i >= argc)
		die("%s", "usage: kvo-campaign-run --run N --dir DIR [options] -- PROGRAM [ARGS...]");
	char **prog_argv = argv + i;

	/* Every path the program sees is absolute: with --scratch it runs elsewhere. */
	if (mkdir_p(dir_arg) != 0)
		die("cannot create %s", dir_arg);
	char *dir = absolute(dir_arg);
	char *work = scratch ? joined(dir, "/", "work") : dir;
	if (scratch && mkdir(work, 0755) != 0)
		die("cannot create %s", work);
	char *out_path = joined(dir, "/", "stdout"), *err_path = joined(dir, "/", "stderr");
	char *sites_path = joined(dir, "/", "sites");
	/* Resolved before the program moves into its scratch directory. */
	char *calls_path = NULL;
	if (calls_arg != NULL)
		calls_path = calls_arg[0] == '/' ? joined(calls_arg, "", "") : joined(dir, "/", calls_arg);
	char *program = strchr(prog_argv[0], '/') ? absolute(prog_argv[0]) : prog_argv[0];

	if (lib != NULL) {
		char *l = absolute(lib);
		prepend_env("LD_LIBRARY_PATH", l, ":");
		free(l);
	}
	/* Last given goes in front last, so the first --preload ends up first. */
	for (int p = nr_preload - 1; p >= 0; p--) {
		char *l = absolute(preload[p]);
		prepend_env("LD_PRELOAD", l, " ");
		free(l);
	}
	if (replay != NULL)
		setenv("KVO_REPLAY_TIME", replay, 1);
	setenv("KVO_CAMPAIGN_SITES", sites_path, 1);
	unlink(sites_path);
	if (settings != NULL)
		set_settings(settings);
	if (calls_path != NULL) {
		unlink(calls_path);
		setenv("KVO_CAMPAIGN_CALLS", calls_path, 1);
	} else {
		unsetenv("KVO_CAMPAIGN_CALLS");
	}

	int out_fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	int err_fd = open(err_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (out_fd < 0 || err_fd < 0)
		die("cannot create the output files in %s", dir);

	/* A campaign killed outright (kill -9 of its process group) takes GNU
	 * parallel with it; the runs it started end too instead of running on
	 * unseen. */
	pid_t parent = getppid();
	if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
		die("%s", "the campaign ended before this run started");

	sigset_t waited, old;
	sigemptyset(&waited);
	sigaddset(&waited, SIGCHLD);
	sigaddset(&waited, SIGINT);
	sigaddset(&waited, SIGTERM);
	sigaddset(&waited, SIGHUP);
	sigprocmask(SIG_BLOCK, &waited, &old);

	double start = now_s();
	pid_t pid = fork();
	if (pid < 0)
		die("%s", "fork failed");
	if (pid == 0) {
		setpgid(0, 0);
		sigprocmask(SIG_SETMASK, &old, NULL);
		if (dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
			_exit(127);
		int in = open("/dev/null", O_RDONLY);
		if (in >= 0)
			dup2(in, 0);
		if (chdir(work) != 0) {
			fprintf(stderr, "kvo-campaign-run: cannot enter %s: %s\n", work, strerror(errno));
			_exit(127);
		}
		prog_argv[0] = program;
		execvp(program, prog_argv);
		fprintf(stderr, "kvo-campaign-run: cannot run %s: %s\n", program, strerror(errno));
		_exit(127);
	}
	setpgid(pid, pid);
	close(out_fd);
	close(err_fd);

	int status = 0, timed_out = 0, reaped = 0;
	struct rusage usage;
	memset(&usage, 0, sizeof(usage));
	double deadline = start + limit, kill_at = 0;
	while (!reaped) {
		pid_t w = wait4(pid, &status, WNOHANG, &usage);
		if (w == pid) {
			reaped = 1;
			break;
		}
		double now = now_s(), until = kill_at > 0 ? kill_at : deadline;
		if (now >= until) {
			if (kill_at == 0) {
				timed_out = 1;
				kill(-pid, SIGTERM);
				kill_at = now + 2;
			} else {
				kill(-pid, SIGKILL);
				wait4(pid, &status, 0, &usage);
				reaped = 1;
			}
			continue;
		}
		double left = until - now;
		struct timespec ts = {(time_t)left, (long)((left - (double)(time_t)left) * 1e9)};
		int sig = sigtimedwait(&waited, NULL, &ts);
		if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
			kill(-pid, SIGKILL);
			waitpid(pid, &status, 0);
			remove_tree(dir, 0);
			return 128 + sig;
		}
	}
	double elapsed = now_s() - start;

	int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
	struct stat st;
	int recorded = stat(sites_path, &st) == 0;
	int pass = recorded && st.st_size == 0 && code == 0 && !timed_out;
	char digest[64] = "-";
	if (calls_path != NULL && WIFEXITED(status))
		calls_digest(calls_path, digest, sizeof(digest));
	long long cpu_us = ((long long)usage.ru_utime.tv_sec + (long long)usage.ru_stime.tv_sec) * 1000000 +
			   (long long)usage.ru_utime.tv_usec + (long long)usage.ru_stime.tv_usec;
	if (pass)
		remove_tree(dir, keep_empty);

	const char *host = getenv("PARALLEL_SSHLOGIN");
	if (host == NULL || host[0] == '\0')
		host = ":";
	char line[512];
	int n = snprintf(line, sizeof(line),
			 "kvo-campaign-result run=%s pass=%d exit=%d signal=%d timeout=%d record=%d ms=%.0f cpu_us=%lld "
			 "rss_kb=%ld calls=%s host=%s\n",
			 run, pass, code, sig, timed_out, recorded, elapsed * 1000, cpu_us, usage.ru_maxrss, digest, host);
	if (n <= 0 || (size_t)n >= sizeof(line) || write(1, line, (size_t)n) != n)
		return 2;
	return 0;
}
