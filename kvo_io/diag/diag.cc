// Failure reports, trace messages and their settings.
//
// A failed check is counted in its site's kvo_location::state and printed on
// stderr, thinned per site: the first few reports, then each time the site's
// count reaches a power of two. At exit a summary names every failed site with
// its count and turns an exit status of 0 into 1, so a run with a failed check
// can never pass for a clean one.
#include <kvo_diag.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "export.h"
#include "settings.h"
#include "trace.h"

extern "C" {
KVO_EXPORT int __kvo_log_level = 0;
KVO_EXPORT const char *trace_list = nullptr;
}

namespace {

// Reports printed for every site before thinning starts.
constexpr uint64_t kReportsInFull = 3;
// Exit status of a run whose main returned 0 but whose checks failed.
constexpr int kFailedRunStatus = 1;

// Trace sites cache whether the list selects them in their state word.
constexpr uint64_t kTraceUnknown = 0;
constexpr uint64_t kTraceListed = 1;
constexpr uint64_t kTraceUnlisted = 2;

struct trace_entry {
	std::string func;  // empty for a file:line entry
	std::string file;
	int line = 0;
};

// Everything below is read by the exit summary and by traces from other exit
// handlers, so nothing here may have a destructor that could run first.
std::mutex g_sites_lock;
constexpr size_t kMaxListedSites = 4096;
kvo_location *g_failed_sites[kMaxListedSites];  // in order of first failure
size_t g_nr_failed_sites = 0;
size_t g_unlisted_sites = 0;  // failed sites past kMaxListedSites, still counted
uint64_t g_failures = 0;
bool g_abort_on_bug = false;
const std::vector<trace_entry> *g_trace_entries = nullptr;  // never freed

bool parse_trace_entry(const std::string &s, trace_entry *out)
{
	size_t colon = s.rfind(':');
	if (colon == std::string::npos) {
		if (s.empty())
			return false;
		for (char c : s)
			if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
				return false;
		out->func = s;
		return true;
	}
	std::string file = s.substr(0, colon), line = s.substr(colon + 1);
	if (file.empty() || line.empty() || line.size() > 9)
		return false;
	for (char c : line)
		if (c < '0' || c > '9')
			return false;
	out->file = file;
	out->line = std::atoi(line.c_str());
	return out->line > 0;
}

void read_trace_list()
{
	const char *v = std::getenv("KVO_TRACE_LIST");
	if (v == nullptr)
		return;
	std::vector<trace_entry> entries;
	std::string all(v);
	size_t start = 0;
	for (;;) {
		size_t comma = all.find(',', start);
		trace_entry e;
		if (!parse_trace_entry(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start), &e)) {
			kvo::setting_reject("KVO_TRACE_LIST", v,
					    "a comma-separated list of function names and file:line sites");
			return;
		}
		entries.push_back(std::move(e));
		if (comma == std::string::npos)
			break;
		start = comma + 1;
	}
	g_trace_entries = new std::vector<trace_entry>(std::move(entries));
	// trace_list itself must point at the allocation: through a std::string
	// never freed, a list too long for the string's inline buffer would be
	// referenced only by its characters, which a sanitized run reports as a leak.
	trace_list = strdup(v);
}

// A file:line entry names a file either as the compiler gave it or by its
// last path component, so users need not spell out build paths.
bool file_matches(const char *loc_file, const std::string &want)
{
	if (want == loc_file)
		return true;
	const char *base = std::strrchr(loc_file, '/');
	return base != nullptr && want == base + 1;
}

bool listed(const kvo_location *loc)
{
	for (const trace_entry &e : *g_trace_entries) {
		if (!e.func.empty() ? e.func == loc->func : (e.line == loc->line && file_matches(loc->file, e.file)))
			return true;
	}
	return false;
}

bool trace_selected(int level, kvo_location *loc)
{
	if (level <= __kvo_log_level)
		return true;
	if (trace_list == nullptr)
		return false;
	uint64_t state = __atomic_load_n(&loc->state, __ATOMIC_RELAXED);
	if (state == kTraceUnknown) {
		state = listed(loc) ? kTraceListed : kTraceUnlisted;
		__atomic_store_n(&loc->state, state, __ATOMIC_RELAXED);
	}
	return state == kTraceListed;
}

void print_summary(int status, void *)
{
	uint64_t failures;
	{
		std::lock_guard<std::mutex> hold(g_sites_lock);
		failures = g_failures;
		if (failures == 0)
			return;
		size_t sites = g_nr_failed_sites + g_unlisted_sites;
		std::fprintf(stderr, "libkvo_io: %llu failed check%s at %zu site%s:\n",
			     (unsigned long long)failures, failures == 1 ? "" : "s", sites, sites == 1 ? "" : "s");
		for (size_t i = 0; i < g_nr_failed_sites; i++) {
			const kvo_location *loc = g_failed_sites[i];
			std::fprintf(stderr, "  %s:%d: %s: %llu\n", loc->file, loc->line, loc->func,
				     (unsigned long long)__atomic_load_n(&loc->state, __ATOMIC_RELAXED));
		}
		if (g_unlisted_sites)
			std::fprintf(stderr, "  and %zu more sites\n", g_unlisted_sites);
	}
	if (status == 0) {
		std::fflush(nullptr);
		_Exit(kFailedRunStatus);
	}
}

__attribute__((constructor)) void read_settings()
{
	__kvo_log_level = kvo::setting_int("KVO_LOG_LEVEL", 0, KVO_LOG_TRACE, 0);
	read_trace_list();
	g_abort_on_bug = kvo::setting_bool("KVO_ABORT_ON_BUG", false);
	on_exit(print_summary, nullptr);
}

}  // namespace

void kvo::trace_vprint(int level, kvo_location *loc, const char *fmt, va_list ap)
{
	if (!trace_selected(level, loc))
		return;
	char msg[512];
	std::vsnprintf(msg, sizeof(msg), fmt, ap);
	// One write per line keeps lines whole when several threads trace.
	std::fprintf(stderr, "trace %s:%d: %s: %s\n", loc->file, loc->line, loc->func, msg);
}

extern "C" {

KVO_EXPORT void kvo_bug_at(kvo_location *loc)
{
	uint64_t n = __atomic_add_fetch(&loc->state, 1, __ATOMIC_RELAXED);
	{
		std::lock_guard<std::mutex> hold(g_sites_lock);
		g_failures++;
		if (n == 1) {
			if (g_nr_failed_sites < kMaxListedSites)
				g_failed_sites[g_nr_failed_sites++] = loc;
			else
				g_unlisted_sites++;
		}
	}
	if (n <= kReportsInFull || (n & (n - 1)) == 0) {
		if (n <= kReportsInFull)
			std::fprintf(stderr, "%s:%d: %s: check failed\n", loc->file, loc->line, loc->func);
		else
			std::fprintf(stderr, "%s:%d: %s: check failed (%llu times so far)\n", loc->file, loc->line,
				     loc->func, (unsigned long long)n);
	}
	if (g_abort_on_bug) {
		std::fprintf(stderr, "libkvo_io: aborting at the first failed check (KVO_ABORT_ON_BUG=1)\n");
		std::abort();
	}
}

KVO_EXPORT uint64_t kvo_bug_count(void)
{
	std::lock_guard<std::mutex> hold(g_sites_lock);
	return g_failures;
}

}  // extern "C"
