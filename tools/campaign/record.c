/* Preloaded into every campaign run: records each failed check site.
 *
 * Defines kvo_bug_at ahead of the library under test, so every failed check of
 * the program lands here first whatever that library prints or does with its
 * exit status. The site is read from the program's own location record and
 * appended, once per site and in first-failure order, as "file:line: function"
 * to the file named by KVO_CAMPAIGN_SITES; then the call goes on to the next
 * kvo_bug_at (the library's), found with dlsym(RTLD_NEXT).
 *
 * The file is created when the recorder loads, so an empty file means "ran,
 * no failed check" and a missing one "the recorder never ran". Each line is
 * written with one write(2) before the call is passed on, so it survives a
 * library that aborts at the first failure (KVO_ABORT_ON_BUG=1).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <kvo_diag.h>

#define EXPORT __attribute__((visibility("default")))

typedef void (*bug_at_fn)(kvo_location *);

enum { kSeenMax = 4096 };

static int g_fd = -1;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static const kvo_location *g_seen[kSeenMax];
static unsigned g_nr_seen;

__attribute__((constructor)) static void open_record(void)
{
	const char *path = getenv("KVO_CAMPAIGN_SITES");
	if (path != NULL && path[0] != '\0')
		g_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

/* True the first time loc is seen (or when the table is full: the campaign
 * drops repeated lines itself). Called with g_lock held. */
static int first_failure(const kvo_location *loc)
{
	for (unsigned i = 0; i < g_nr_seen; i++)
		if (g_seen[i] == loc)
			return 0;
	if (g_nr_seen < kSeenMax)
		g_seen[g_nr_seen++] = loc;
	return 1;
}

static void write_all(int fd, const char *buf, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, buf, n);
		if (w <= 0)
			return;
		buf += w;
		n -= (size_t)w;
	}
}

EXPORT void kvo_bug_at(kvo_location *loc)
{
	if (loc != NULL && g_fd >= 0) {
		pthread_mutex_lock(&g_lock);
		if (first_failure(loc)) {
			char line[1024];
			int n = snprintf(line, sizeof(line), "%s:%d: %s\n", loc->file ? loc->file : "?", loc->line,
					 loc->func ? loc->func : "?");
			if (n > 0) {
				if ((size_t)n >= sizeof(line)) {
					n = sizeof(line) - 1;
					line[n - 1] = '\n';
				}
				write_all(g_fd, line, (size_t)n);
			}
		}
		pthread_mutex_unlock(&g_lock);
	}
	static bug_at_fn next;
	bug_at_fn f = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
	if (f == NULL) {
		f = (bug_at_fn)dlsym(RTLD_NEXT, "kvo_bug_at");
		__atomic_store_n(&next, f, __ATOMIC_RELEASE);
	}
	if (f != NULL)
		f(loc);
}
