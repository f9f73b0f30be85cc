/*
 * Forks a child with stdout and stderr on two pipes and drains both through poll until each
 * reaches end of file, killing the child if the time limit passes. The child is reaped after that,
 * and its wait status becomes an exit code or a signal. Both pipes are read in one loop because a
 * child blocked on a full stderr pipe would never finish its stdout.
 */
#include "run_program.h"

#include "child_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kvo_test {

namespace {

std::vector<char *> c_strings(std::vector<std::string> &v)
{
	std::vector<char *> p;
	for (std::string &s : v)
		p.push_back(s.data());
	p.push_back(nullptr);
	return p;
}

}  // namespace

run_result run_program(const std::vector<std::string> &argv_in, const run_options &opts)
{
	std::vector<std::string> argv = argv_in, env = child_env(opts.env, opts.unset);
	std::vector<char *> cargv = c_strings(argv), cenv = c_strings(env);
	int out[2], err[2];
	// Close-on-exec drops the original pipe ends in the new program; the dup2 copies at 1 and 2
	// lack the flag and survive execve.
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
	pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
	if (pid == 0) {
		// No core files from the abort tests.
		struct rlimit no_core = {0, 0};
		setrlimit(RLIMIT_CORE, &no_core);
		dup2(out[1], 1);
		dup2(err[1], 2);
		// Changing directory before execve means a relative argv[0] is resolved against cwd.
		if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
			_exit(126);
		execve(cargv[0], cargv.data(), cenv.data());
		_exit(127);
	}
	// While the parent held a write end, read would never report end of file.
	close(out[1]);
	close(err[1]);
	run_result r;
	struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
	std::string *sinks[2] = {&r.out, &r.err};
	int open_fds = 2;
	time_t deadline = time(nullptr) + opts.timeout_seconds;
	bool killed = false;
	while (open_fds > 0) {
		// Wakes at least once a second so that a silent child still meets the deadline check.
		int n = poll(fds, 2, 1000);
		if (n < 0 && errno != EINTR)
			break;
		if (!killed && time(nullptr) > deadline) {
			kill(pid, SIGKILL);
			killed = true;
		}
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			char buf[65536];
			ssize_t got = read(fds[i].fd, buf, sizeof(buf));
			if (got > 0) {
				sinks[i]->append(buf, static_cast<size_t>(got));
			} else if (got == 0 || errno != EINTR) {
				close(fds[i].fd);
				fds[i].fd = -1;
				open_fds--;
			}
		}
	}
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	if (WIFEXITED(status))
		r.exit_code = WEXITSTATUS(status);
	if (WIFSIGNALED(status))
		r.signal = WTERMSIG(status);
	if (killed)
		r.err += "\n[killed: no exit within the time limit]\n";
	return r;
}

int count_lines_with(const std::string &text, const std::string &needle)
{
	int n = 0;
	size_t start = 0;
	// A trailing newline opens no extra line: "a\nb\n" is two lines, and empty text is none.
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		if (end == std::string::npos)
			end = text.size();
		if (text.substr(start, end - start).find(needle) != std::string::npos)
			n++;
		start = end + 1;
	}
	return n;
}

}  // namespace kvo_test
