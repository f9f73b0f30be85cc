// Runs a program to completion with extra environment settings and captures
// what it prints, for tests that judge whole programs by their output.
#pragma once

#include <string>
#include <vector>

namespace kvo_test {

struct run_result {
	int exit_code = -1;  // exit status, or -1 when killed
	int signal = 0;      // terminating signal, or 0
	std::string out;
	std::string err;
};

struct run_options {
	// The child's environment is child_env(env, unset): the test's own less
	// the loader's and the library's settings, plus these.
	std::vector<std::string> env;    // "NAME=value" the test means the child to have
	std::vector<std::string> unset;  // further names removed from the test's environment
	std::string cwd;               // empty: the test's own
	int timeout_seconds = 300;     // killed with SIGKILL past this; a hang is a failure, not a wait
};

run_result run_program(const std::vector<std::string> &argv, const run_options &opts = {});

// Number of lines of text that contain needle.
int count_lines_with(const std::string &text, const std::string &needle);

}  // namespace kvo_test
