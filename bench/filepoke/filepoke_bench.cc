// filepoke_bench: one whole filepoke run (spawned, waited for) and the
// asynchronous manager's write throughput, each under both backends.
//
//   filepoke_bench --benchmark_filter=Run      median wall time of one run
//   filepoke_bench --benchmark_filter=Writes   4 KiB writes, 64 in flight
#include <kvo_file.h>
#include <kvo_process.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "uring_probe.h"

// Times a child process from spawn to exit, and a stream of block writes through a file manager in
// this process. Both benchmarks put the backend in the environment before they start any process,
// and both work in a scratch directory that they remove at the end. In the write benchmark the
// benchmark thread issues the first writes and sleeps; the completion callback issues the rest
// through the shared g_stream and wakes the thread after the last one.
extern char **environ;

namespace {

const char *const kBackends[] = {"uring", "threads"};

// Chooses the backend of processes started from now on; false (and the
// benchmark skipped) when this machine forbids io_uring.
bool use_backend(benchmark::State &state)
{
	const char *backend = kBackends[state.range(0)];
	if (std::string(backend) == "uring" && !kvo_test::uring_allowed()) {
		state.SkipWithError("io_uring is not allowed on this machine");
		return false;
	}
	// The final 1 overwrites the value an earlier benchmark set; without it the second backend
	// would never take effect.
	setenv("KVO_IO_BACKEND", backend, 1);
	state.SetLabel(backend);
	return true;
}

std::string scratch_dir()
{
	const char *tmp = std::getenv("TMPDIR");
	std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/filepoke_bench.XXXXXX";
	return mkdtemp(tmpl.data()) ? tmpl : "";
}

void BM_FilepokeRun(benchmark::State &state)
{
	if (!use_backend(state))
		return;
	std::string dir = scratch_dir();
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
	char *argv[] = {const_cast<char *>(KVO_FILEPOKE), nullptr};
	for (auto _ : state) {
		pid_t pid;
		int status = 0;
		// The tests run left to right: pid is set only if the spawn succeeded, and status is read
		// only once waitpid has filled it.
		if (posix_spawn(&pid, KVO_FILEPOKE, &actions, nullptr, argv, environ) != 0 ||
		    waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
			state.SkipWithError("filepoke failed");
			break;
		}
	}
	posix_spawn_file_actions_destroy(&actions);
	for (const char *name : {"/yyy", "/xxx"})
		unlink((dir + name).c_str());
	rmdir(dir.c_str());
}
BENCHMARK(BM_FilepokeRun)->DenseRange(0, 1)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)
	->ReportAggregatesOnly(true);

constexpr size_t kBlock = 4096;
constexpr int kWritesPerIteration = 4096;  // 16 MiB

// Keeps `depth` writes in flight: each completion issues the next one.
struct stream {
	kvo_file *file = nullptr;
	char block[kBlock];
	int issued = 0, finished = 0, failed = 0;
	std::mutex lock;
	std::condition_variable all_done;
	bool done = false;
};
stream g_stream;

void issue(kvo_file_req *q)
{
	// The write's number gives its offset, so number 3 starts at byte 12288. Numbers restart at 0
	// in each iteration, which rewrites the same 16 MiB.
	int i = g_stream.issued++;
	if (g_stream.file->io->write(q, g_stream.block, kBlock, static_cast<uint64_t>(i) * kBlock) != 0)
		g_stream.failed++;
}

void write_done(kvo_file_req *q)
{
	// A short write counts as a failure too, not just an error status.
	if (q->status != static_cast<int>(kBlock))
		g_stream.failed++;
	// With 64 in flight, the 4032nd completion issues the last write; the next 63 find nothing to
	// issue, and the 4096th wakes the benchmark.
	if (++g_stream.finished == kWritesPerIteration) {
		std::lock_guard<std::mutex> hold(g_stream.lock);
		g_stream.done = true;
		g_stream.all_done.notify_one();
	} else if (g_stream.issued < kWritesPerIteration) {
		issue(q);
	}
}

void BM_AsyncWrites(benchmark::State &state)
{
	if (!use_backend(state))
		return;
	const int depth = static_cast<int>(state.range(1));
	std::string dir = scratch_dir(), path = dir + "/stream";
	static kvo_process proc;
	kvo_file_mgr mgr;
	kvo_process_init(&proc);
	kvo_local_file_mgr_init(&mgr, &proc, KVO_FILE_WRITE);
	kvo_process_start(&proc, "bench");
	g_stream.file = mgr.new_file(&mgr, path.c_str());
	mgr.open(g_stream.file);
	// The array bounds the depth: a registered range(1) must not exceed 1024.
	kvo_file_req *reqs[1024];
	for (int i = 0; i < depth; i++) {
		reqs[i] = g_stream.file->io->new_req(g_stream.file->io);
		reqs[i]->done = write_done;
	}
	for (auto _ : state) {
		{
			// Must come before the first write, or the wait below would return at once on the
			// previous iteration's true.
			std::lock_guard<std::mutex> hold(g_stream.lock);
			g_stream.done = false;
		}
		// The process thread reads these only after the first write is
		// accepted, which orders them.
		g_stream.issued = g_stream.finished = 0;
		for (int i = 0; i < depth; i++)
			issue(reqs[i]);
		std::unique_lock<std::mutex> hold(g_stream.lock);
		// The predicate covers a stream that finished before this wait began, as well as spurious
		// wakeups.
		g_stream.all_done.wait(hold, [] { return g_stream.done; });
	}
	if (g_stream.failed)
		state.SkipWithError("a write failed");
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWritesPerIteration * kBlock);
	state.counters["writes/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kWritesPerIteration,
						       benchmark::Counter::kIsRate);
	kvo_process_terminate(&proc);
	kvo_process_wait(&proc);
	for (int i = 0; i < depth; i++)
		reqs[i]->io->free_req(reqs[i]);
	mgr.free_file(g_stream.file);
	unlink(path.c_str());
	rmdir(dir.c_str());
}
BENCHMARK(BM_AsyncWrites)
	->ArgsProduct({{0, 1}, {1, 64}})
	->UseRealTime()
	->Unit(benchmark::kMillisecond)
	->Repetitions(3)
	->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
