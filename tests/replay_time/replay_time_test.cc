// The time-of-day shim: a recorded run prints the setting that replays it,
// and the replay makes the very same library calls.
#include <gtest/gtest.h>

#include <sstream>

#include "run_program.h"

using kvo_test::run_options;
using kvo_test::run_program;
using kvo_test::run_result;

namespace {

const std::string kSettingPrefix = "replay with: ";

// The caller's settings go first and the preload and log level are appended, so with_shim({}) adds
// no replay setting and makes a recording run.
run_options with_shim(std::vector<std::string> env)
{
	run_options o;
	env.push_back(std::string("LD_PRELOAD=") + KVO_REPLAY_SHIM);
	env.push_back("KVO_LOG_LEVEL=7");
	o.env = std::move(env);
	return o;
}

// Every trace line, in order: the library calls the run made.
std::string traces(const std::string &err)
{
	// rfind from position 0 matches only at the start of a line, so "trace " further in does not
	// count.
	std::istringstream in(err);
	std::string line, out;
	while (std::getline(in, line))
		if (line.rfind("trace ", 0) == 0)
			out += line + "\n";
	return out;
}

TEST(ReplayTime, RecordedSettingReplaysTheSameRun)
{
	run_result rec = run_program({KEYCHURN_BIN, "2000"}, with_shim({}));
	ASSERT_EQ(rec.exit_code, 0) << rec.err;
	size_t at = rec.err.find(kSettingPrefix);
	// Must stop the test here: npos plus the 13-character prefix wraps to 12, and the substr below
	// would cut unrelated text.
	ASSERT_NE(at, std::string::npos) << rec.err;
	EXPECT_EQ(rec.err.find(kSettingPrefix, at + 1), std::string::npos) << "printed once";
	std::string setting = rec.err.substr(at + kSettingPrefix.size());
	// What is left up to the newline is a whole NAME=VALUE string, passed to the replay's
	// environment unchanged.
	setting = setting.substr(0, setting.find('\n'));
	ASSERT_EQ(setting.rfind("KVO_REPLAY_TIME=", 0), 0u) << setting;

	// Both replays are compared with the recording, so the setting has to work more than once.
	for (int i = 0; i < 2; i++) {
		run_result rep = run_program({KEYCHURN_BIN, "2000"}, with_shim({setting}));
		EXPECT_EQ(rep.exit_code, 0) << rep.err;
		EXPECT_EQ(rep.out, rec.out);
		EXPECT_EQ(traces(rep.err), traces(rec.err));
		EXPECT_EQ(rep.err.find(kSettingPrefix), std::string::npos) << "a replay prints no new setting";
	}
}

TEST(ReplayTime, MalformedSettingStopsBeforeTheProgramRuns)
{
	// In turn: no dot, a one-digit fraction, no seconds, a letter among the seconds, and an empty
	// value.
	for (const char *bad : {"KVO_REPLAY_TIME=abc", "KVO_REPLAY_TIME=12.5", "KVO_REPLAY_TIME=.123456",
				"KVO_REPLAY_TIME=1x.123456", "KVO_REPLAY_TIME="}) {
		run_result r = run_program({KEYCHURN_BIN, "10"}, with_shim({bad}));
		EXPECT_EQ(r.exit_code, 2) << bad;
		EXPECT_EQ(r.out, "") << bad;
		EXPECT_NE(r.err.find("is not SECONDS.MICROSECONDS"), std::string::npos) << bad << r.err;
	}
}

}  // namespace
