// Judges the check and trace statements and the failure reports by running
// the probe programs against the real library.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <set>

#include "run_program.h"

using kvo_test::count_lines_with;
using kvo_test::run_options;
using kvo_test::run_program;
using kvo_test::run_result;

namespace {

const char *const kProbes[] = {KVO_PROBE_C, KVO_PROBE_CXX};

// Every run starts from the clean environment of child_env: the caller's
// settings of the library never reach the probe.
run_options quiet(std::vector<std::string> env = {})
{
	run_options o;
	o.env = std::move(env);
	return o;
}

class DiagProbe : public ::testing::TestWithParam<const char *> {};

TEST_P(DiagProbe, CleanRunExitsZeroAndPrintsNoSummary)
{
	run_result r = run_program({GetParam(), "pass"}, quiet());
	EXPECT_EQ(r.exit_code, 0) << r.err;
	EXPECT_EQ(r.err, "");
}

TEST_P(DiagProbe, TwoAlikeChecksReportTwoSitesAndFailTheRun)
{
	run_result r = run_program({GetParam(), "two-checks"}, quiet());
	EXPECT_EQ(r.exit_code, 1) << "a run with failed checks must not exit 0";
	std::regex report(R"((\S+):(\d+): two_checks: check failed)");
	std::set<std::string> lines;
	for (std::sregex_iterator m(r.err.begin(), r.err.end(), report), end; m != end; ++m)
		lines.insert((*m)[2]);
	EXPECT_EQ(lines.size(), 2u) << r.err;
	EXPECT_NE(r.err.find("libkvo_io: 2 failed checks at 2 sites:"), std::string::npos) << r.err;
	EXPECT_EQ(r.out, "evaluations 0\n") << "the program goes on after a report";
}

TEST_P(DiagProbe, RepeatedFailuresAreAllCountedButThinnedInPrint)
{
	run_result r = run_program({GetParam(), "repeat", "1000"}, quiet());
	EXPECT_EQ(r.exit_code, 1);
	// 3 in full, then at 4, 8, ..., 512.
	EXPECT_EQ(count_lines_with(r.err, "repeat: check failed"), 3 + 8) << r.err;
	EXPECT_NE(r.err.find("libkvo_io: 1000 failed checks at 1 site:"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find(": repeat: 1000\n"), std::string::npos) << r.err;
}

TEST_P(DiagProbe, ProgramsOwnFailureStatusIsKept)
{
	run_result r = run_program({GetParam(), "exit-code", "3"}, quiet());
	EXPECT_EQ(r.exit_code, 3);
	EXPECT_NE(r.err.find("failed checks"), std::string::npos) << r.err;
}

TEST_P(DiagProbe, AbortSettingStopsAtTheFirstFailure)
{
	run_result r = run_program({GetParam(), "two-checks"}, quiet({"KVO_ABORT_ON_BUG=1"}));
	EXPECT_EQ(r.signal, SIGABRT) << r.err;
	EXPECT_EQ(count_lines_with(r.err, "check failed"), 1) << r.err;
}

struct trace_case {
	std::vector<std::string> env;
	int expected_traces;  // per reach
};

TEST_P(DiagProbe, TraceSiteCallsOnlyWhenSelectedAndOncePerReach)
{
	const trace_case cases[] = {
		{{}, 0},
		{{"KVO_LOG_LEVEL=6"}, 0},
		{{"KVO_LOG_LEVEL=7"}, 1},
		{{"KVO_TRACE_LIST=traced"}, 1},
		{{"KVO_TRACE_LIST=diag_probe.c:41"}, 1},
		// A list that names another site still evaluates (the guard cannot
		// know) but prints nothing.
		{{"KVO_TRACE_LIST=main"}, 0},
	};
	for (const trace_case &c : cases) {
		run_result r = run_program({GetParam(), "trace", "5"}, quiet(c.env));
		std::string label = c.env.empty() ? "no setting" : c.env[0];
		EXPECT_EQ(r.exit_code, 0) << label << r.err;
		EXPECT_EQ(count_lines_with(r.err, "traced: reach "), 5 * c.expected_traces) << label << r.err;
		bool guard_open = !c.env.empty() && c.env[0] != "KVO_LOG_LEVEL=6";
		EXPECT_EQ(r.out, guard_open ? "evaluations 5\n" : "evaluations 0\n") << label;
	}
}

TEST_P(DiagProbe, MalformedSettingsAreReportedOnceAndIgnored)
{
	const char *const settings[] = {
		"KVO_LOG_LEVEL=abc", "KVO_LOG_LEVEL=8", "KVO_LOG_LEVEL=", "KVO_LOG_LEVEL= 7",
		"KVO_ABORT_ON_BUG=yes", "KVO_PROFILE=2", "KVO_TRACE_LIST=a,,b", "KVO_TRACE_LIST=file.c:x",
	};
	for (const char *s : settings) {
		run_result r = run_program({GetParam(), "trace", "2"}, quiet({s}));
		std::string name = std::string(s).substr(0, std::string(s).find('='));
		EXPECT_EQ(r.exit_code, 0) << s;
		EXPECT_EQ(count_lines_with(r.err, "libkvo_io: ignoring " + name + "="), 1) << s << r.err;
		EXPECT_EQ(count_lines_with(r.err, "reach"), 0) << s << r.err;
	}
}

struct setting_case {
	const char *setting;
	bool refused;      // reported once on stderr and ignored
	const char *state; // what the library made of it, as the probe prints it
};

// What the diagnostics header promises of its settings: the level and the
// profiler switch come from their variables, trace_list is non-null exactly
// when KVO_TRACE_LIST names sites, and a failed check returns unless
// KVO_ABORT_ON_BUG=1. A refused value leaves every default in place, nothing
// of a partly valid list included; the accepted rows show the probe sees a
// setting that took.
TEST_P(DiagProbe, RefusedSettingsLeaveTheDefaults)
{
	const char *const defaults = "log 0 list (null) profile 0";
	const setting_case cases[] = {
		{"KVO_LOG_LEVEL=3", false, "log 3 list (null) profile 0"},
		{"KVO_LOG_LEVEL=-1", true, defaults},
		{"KVO_LOG_LEVEL=7x", true, defaults},
		{"KVO_LOG_LEVEL=99999999999999999999", true, defaults},
		{"KVO_PROFILE=1", false, "log 0 list (null) profile 1"},
		{"KVO_PROFILE=-1", true, defaults},
		{"KVO_ABORT_ON_BUG=0", false, defaults},
		{"KVO_ABORT_ON_BUG=2", true, defaults},
		{"KVO_ABORT_ON_BUG=", true, defaults},
		{"KVO_TRACE_LIST=main,diag_probe.c:41", false, "log 0 list main,diag_probe.c:41 profile 0"},
		{"KVO_TRACE_LIST=", true, defaults},
		{"KVO_TRACE_LIST=two_checks,,b", true, defaults},
		{"KVO_TRACE_LIST=main,", true, defaults},
		{"KVO_TRACE_LIST=bad-name", true, defaults},
		{"KVO_TRACE_LIST=:41", true, defaults},
		{"KVO_TRACE_LIST=diag_probe.c:0", true, defaults},
		{"KVO_TRACE_LIST=diag_probe.c:-4", true, defaults},
		{"KVO_TRACE_LIST=diag_probe.c:1234567890", true, defaults},
	};
	for (const setting_case &c : cases) {
		run_result r = run_program({GetParam(), "settings"}, quiet({c.setting}));
		std::string name = std::string(c.setting).substr(0, std::string(c.setting).find('='));
		EXPECT_EQ(r.out, std::string(c.state) + "\nevaluations 0\n") << c.setting;
		EXPECT_EQ(count_lines_with(r.err, "libkvo_io: ignoring " + name + "="), c.refused ? 1 : 0)
			<< c.setting << r.err;
		EXPECT_EQ(r.signal, 0) << c.setting << ": a refused abort setting must not abort";
		EXPECT_EQ(r.exit_code, 1) << c.setting << ": the failed checks still fail the run";
	}
}

INSTANTIATE_TEST_SUITE_P(CAndCxx, DiagProbe, ::testing::ValuesIn(kProbes));

}  // namespace
