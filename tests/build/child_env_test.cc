// The one environment every child of the tests starts from.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>

#include "child_env.h"
#include "run_program.h"

using kvo_test::child_env;

namespace {

struct env_case {
	const char *what;
	// Entries in NAME=value form without the closing null, which the loop below appends.
	std::vector<const char *> base;
	std::vector<std::string> settings;
	// Bare names, matched whole: removing KEYCHURN_FAULT leaves KEYCHURN_FAULTS=y in place.
	std::vector<std::string> unset;
	// Inherited entries that survive come first, then the settings, so a replaced PATH moves
	// behind HOME.
	std::vector<std::string> expected;  // in order
};

TEST(ChildEnv, StartsCleanThenAddsExactlyTheTestsSettings)
{
	const env_case cases[] = {
		{"the loader's and the library's settings are dropped, the rest is kept",
		 {"PATH=/bin", "LD_LIBRARY_PATH=/other/build", "LD_PRELOAD=/x.so", "KVO_LOG_LEVEL=7",
		  "KVO_ABORT_ON_BUG=1", "KVO_SOMETHING_NEW=1", "KVO_=", "ASAN_OPTIONS=a=1", "LD_BIND_NOW=1",
		  "MY_KVO_X=1", "KVOX=1"},
		 {},
		 {},
		 {"PATH=/bin", "ASAN_OPTIONS=a=1", "LD_BIND_NOW=1", "MY_KVO_X=1", "KVOX=1"}},
		{"the test's settings come back, once each",
		 {"PATH=/bin", "LD_LIBRARY_PATH=/other/build", "KVO_LOG_LEVEL=7"},
		 {"LD_LIBRARY_PATH=/double", "KVO_LOG_LEVEL=0"},
		 {},
		 {"PATH=/bin", "LD_LIBRARY_PATH=/double", "KVO_LOG_LEVEL=0"}},
		{"a setting replaces an inherited variable and an earlier setting",
		 {"PATH=/bin", "HOME=/h"},
		 {"PATH=/usr/bin", "KVO_IO_BACKEND=uring", "KVO_IO_BACKEND=threads"},
		 {},
		 {"HOME=/h", "PATH=/usr/bin", "KVO_IO_BACKEND=threads"}},
		{"further names can be removed",
		 {"PATH=/bin", "KEYCHURN_FAULT=x", "KEYCHURN_FAULTS=y"},
		 {},
		 {"KEYCHURN_FAULT"},
		 {"PATH=/bin", "KEYCHURN_FAULTS=y"}},
	};
	for (const env_case &c : cases) {
		std::vector<const char *> base = c.base;
		// child_env gets a bare pointer with no length, so the array must end in null as environ
		// does; the rows are const, hence the copy.
		base.push_back(nullptr);
		EXPECT_EQ(child_env(base.data(), c.settings, c.unset), c.expected) << c.what;
	}
}

// The caller's own environment, as the suite sees it when a user has pointed
// the loader at another build, never reaches a program the tests run.
TEST(ChildEnv, ProgramsRunByTheTestsNeverSeeTheCallersSettings)
{
	// Neither path exists, so a leaked value would not keep env from starting; it would appear in
	// the output instead.
	const char *const hostile[][2] = {
		{"LD_LIBRARY_PATH", "/nonexistent/other/build"}, {"LD_PRELOAD", "/nonexistent/preload.so"},
		{"KVO_ABORT_ON_BUG", "1"}, {"KVO_TRACE_LIST", "main"}};
	for (const auto &h : hostile)
		setenv(h[0], h[1], 1);
	kvo_test::run_options o;
	o.env = {"KVO_LOG_LEVEL=3"};
	// env prints the environment it received, one variable per line.
	kvo_test::run_result r = kvo_test::run_program({"/usr/bin/env"}, o);
	// Cleared before the first assertion, because a failing ASSERT_EQ returns at once and would
	// leave these values set for later tests.
	for (const auto &h : hostile)
		unsetenv(h[0]);

	ASSERT_EQ(r.exit_code, 0) << r.err;
	std::istringstream lines(r.out);
	std::vector<std::string> kvo_or_loader;
	for (std::string line; std::getline(lines, line);)
		if (line.rfind("KVO_", 0) == 0 || line.rfind("LD_PRELOAD=", 0) == 0 || line.rfind("LD_LIBRARY_PATH=", 0) == 0)
			kvo_or_loader.push_back(line);
	// Comparing the whole list checks both sides: a leaked KVO_TRACE_LIST would add an entry, and
	// a lost or doubled KVO_LOG_LEVEL would change the count.
	EXPECT_EQ(kvo_or_loader, std::vector<std::string>{"KVO_LOG_LEVEL=3"});
}

}  // namespace
