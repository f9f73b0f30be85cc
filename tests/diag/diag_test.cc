// Judges the check and trace statements and the failure reports by running
// the probe programs against the real library.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <vector>

#include "failure_lines.h"
#include "run_program.h"

using kvo_test::count_lines_with;
using kvo_test::failure_lines;
using kvo_test::failure_report;
using kvo_test::parse_failure_lines;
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
	failure_lines f = parse_failure_lines(r.err);
	std::set<int> lines;
	for (const failure_report &report : f.reports) {
		EXPECT_EQ(report.site.func, "two_checks");
		lines.insert(report.site.line);
	}
	EXPECT_EQ(lines.size(), 2u) << r.err;
	ASSERT_TRUE(f.summary) << r.err;
	EXPECT_EQ(f.summary->failures, 2u);
	EXPECT_EQ(f.summary->sites, 2u);
	EXPECT_EQ(f.summary_sites(), f.reported_sites()) << r.err;
	EXPECT_EQ(r.out, "evaluations 0\n") << "the program goes on after a report";
}

TEST_P(DiagProbe, RepeatedFailuresAreAllCountedButThinnedInPrint)
{
	run_result r = run_program({GetParam(), "repeat", "1000"}, quiet());
	EXPECT_EQ(r.exit_code, 1);
	failure_lines f = parse_failure_lines(r.err);
	// 3 in full, then at 4, 8, ..., 512.
	std::vector<uint64_t> so_far;
	for (const failure_report &report : f.reports)
		so_far.push_back(report.so_far);
	EXPECT_EQ(so_far, (std::vector<uint64_t>{0, 0, 0, 4, 8, 16, 32, 64, 128, 256, 512})) << r.err;
	EXPECT_EQ(f.reported_sites().size(), 1u) << r.err;
	ASSERT_TRUE(f.summary) << r.err;
	EXPECT_EQ(f.summary->failures, 1000u);
	EXPECT_EQ(f.summary->sites, 1u);
	ASSERT_EQ(f.summary->listed.size(), 1u) << r.err;
	EXPECT_EQ(f.summary->listed[0].first.func, "repeat");
	EXPECT_EQ(f.summary->listed[0].second, 1000u);
}

TEST_P(DiagProbe, ProgramsOwnFailureStatusIsKept)
{
	run_result r = run_program({GetParam(), "exit-code", "3"}, quiet());
	EXPECT_EQ(r.exit_code, 3);
	EXPECT_TRUE(parse_failure_lines(r.err).summary) << r.err;
}

TEST_P(DiagProbe, AbortSettingStopsAtTheFirstFailure)
{
	run_result r = run_program({GetParam(), "two-checks"}, quiet({"KVO_ABORT_ON_BUG=1"}));
	EXPECT_EQ(r.signal, SIGABRT) << r.err;
	EXPECT_EQ(parse_failure_lines(r.err).reports.size(), 1u) << r.err;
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
