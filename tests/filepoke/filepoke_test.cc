// Runs the filepoke program as a whole: clean runs under both backends, one
// fault per check site, its exported symbols, and a soak.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "exported_names.h"
#include "failure_lines.h"
#include "run_program.h"
#include "scratch_dir.h"
#include "uring_probe.h"

using kvo_test::count_lines_with;
using kvo_test::read_file;
using kvo_test::run_options;
using kvo_test::run_program;
using kvo_test::run_result;
using kvo_test::scratch_dir;
using kvo_test::uring_allowed;
using kvo_test::write_file;

namespace {

// The length is passed because the bytes end in a NUL: built from the literal alone, the string
// would stop at four bytes and not match the five the files hold.
const std::string kTest("test\0", 5);

// The nine check sites, in the order they appear in filepoke.cc.
const char *const kSites[] = {
	"close_complete_cb",   "write_complete_cb",  "main: sync open",
	"main: sync write",    "main: sync close",   "main: process init",
	"main: manager init",  "main: process start", "main: async open",
};

// Line of each check site, read from the program's source so the table
// below names checks, not line numbers.
std::map<int, std::string> site_lines()
{
	// If the source cannot be opened, the loop never runs, next stays 0 and the count check below
	// fails.
	std::ifstream in(KVO_FILEPOKE_SOURCE);
	std::map<int, std::string> lines;
	std::string text;
	size_t next = 0;
	for (int n = 1; std::getline(in, text); n++) {
		// A source line counts once if it holds this text anywhere, so a mention in a comment
		// would shift every later name by one.
		if (text.find("KVO_CHECK(") == std::string::npos)
			continue;
		// Surplus checks are counted but not named: kSites is not read past its end, and the count
		// still gives the mismatch away.
		if (next < std::size(kSites))
			lines[n] = kSites[next];
		next++;
	}
	EXPECT_EQ(next, std::size(kSites)) << "filepoke.cc has nine checks, in the order of kSites";
	return lines;
}

// The sites a run reported, by name, from its failure reports.
std::set<std::string> tripped(const std::string &err)
{
	// Static, so the source is read once per test program, at the first call.
	static const std::map<int, std::string> lines = site_lines();
	std::set<std::string> sites;
	for (const kvo_test::check_site &s : kvo_test::parse_failure_lines(err).reported_sites()) {
		if (s.base_name() != "filepoke.cc")
			continue;
		auto it = lines.find(s.line);
		// A line missing from the map becomes a name no row lists, so the caller's comparison
		// fails and shows the number.
		std::string site = it == lines.end() ? "unknown line " + std::to_string(s.line) : it->second;
		// rfind from position 0 is a prefix test: function "main" fits "main: sync open" but not
		// "write_complete_cb".
		EXPECT_EQ(site.rfind(s.func, 0), 0u) << "reported function differs: " << s.func << " at line " << s.line;
		sites.insert(site);
	}
	return sites;
}

// Options for a run inside dir, with the backend setting added after the caller's variables. dir
// must outlive the run, since its path is the working directory.
run_options in_dir(const scratch_dir &dir, const std::string &backend, std::vector<std::string> env = {})
{
	run_options o;
	o.cwd = dir.path();
	o.env = std::move(env);
	o.env.push_back("KVO_IO_BACKEND=" + backend);
	o.timeout_seconds = 60;  // a lost completion shows as a kill, not a stuck suite
	return o;
}

class Filepoke : public ::testing::TestWithParam<const char *> {
protected:
	void SetUp() override { KVO_SKIP_IF_URING_REFUSED(GetParam()); }
};

TEST_P(Filepoke, TwoRunsInOneDirectoryBothWriteBothFiles)
{
	scratch_dir dir;
	// The first run creates the files and the second finds them there, so opening has to work in
	// both cases.
	for (int run = 1; run <= 2; run++) {
		run_result r = run_program({KVO_FILEPOKE}, in_dir(dir, GetParam()));
		EXPECT_EQ(r.exit_code, 0) << "run " << run << ": " << r.err;
		EXPECT_EQ(r.out, "") << "run " << run;
		EXPECT_EQ(r.err, "") << "run " << run;
		EXPECT_EQ(read_file(dir / "yyy"), kTest) << "run " << run;
		EXPECT_EQ(read_file(dir / "xxx"), kTest) << "run " << run;
	}
}

TEST_P(Filepoke, ExistingFilesAreOverwrittenInPlaceNotTruncated)
{
	scratch_dir dir;
	write_file(dir / "yyy", "0123456789");
	write_file(dir / "xxx", "abcdefghij");
	run_result r = run_program({KVO_FILEPOKE}, in_dir(dir, GetParam()));
	EXPECT_EQ(r.exit_code, 0) << r.err;
	// Five bytes written over ten leave the last five: "0123456789" ends in "56789". A truncating
	// open would leave kTest alone.
	EXPECT_EQ(read_file(dir / "yyy"), kTest + "56789");
	EXPECT_EQ(read_file(dir / "xxx"), kTest + "fghij");
}

INSTANTIATE_TEST_SUITE_P(Backends, Filepoke, ::testing::Values("uring", "threads"));

// What stands in the scratch directory before the run. A directory under the file's name makes
// opening it for writing fail; a link to /dev/full lets the open succeed and the write fail. The
// rows tie yyy to the synchronous steps and xxx to the asynchronous ones.
enum class setup { none, yyy_dir, yyy_full, xxx_dir, xxx_full };

struct fault_row {
	const char *name;
	setup what;
	const char *lib_fault;  // a fault of the test double, or null for the real library
	std::set<std::string> trips;
};

// Every check site is the target of one row; a fault whose later steps fail
// too (nothing to write to an unopened file) names those sites as well.
const fault_row kFaults[] = {
	{"yyy_directory", setup::yyy_dir, nullptr, {"main: sync open", "main: sync write", "main: sync close"}},
	{"yyy_dev_full", setup::yyy_full, nullptr, {"main: sync write"}},
	{"sync_close_fails", setup::none, "sync-close", {"main: sync close"}},
	{"process_init_fails", setup::none, "process-init", {"main: process init"}},
	{"manager_init_fails", setup::none, "mgr-init", {"main: manager init"}},
	{"process_start_fails", setup::none, "process-start", {"main: process start"}},
	{"xxx_directory", setup::xxx_dir, nullptr, {"main: async open", "write_complete_cb", "close_complete_cb"}},
	{"xxx_dev_full", setup::xxx_full, nullptr, {"write_complete_cb"}},
	{"async_close_fails", setup::none, "async-close", {"close_complete_cb"}},
};

// GoogleTest finds this by argument type and prints the row's name in place of its raw bytes.
void PrintTo(const fault_row &row, std::ostream *os) { *os << row.name; }

TEST(FilepokeFaults, TableCoversEveryCheckSite)
{
	// Comparing sets works both ways: a site no row targets fails, and so does a name in a row
	// that kSites lacks.
	std::set<std::string> targeted;
	for (const fault_row &row : kFaults)
		targeted.insert(row.trips.begin(), row.trips.end());
	EXPECT_EQ(targeted, std::set<std::string>(std::begin(kSites), std::end(kSites)));
}

class FilepokeFault : public ::testing::TestWithParam<std::tuple<fault_row, const char *>> {};

TEST_P(FilepokeFault, TripsExactlyItsChecksAndStillEnds)
{
	const auto &[row, backend] = GetParam();
	KVO_SKIP_IF_URING_REFUSED(backend);
	scratch_dir dir;
	switch (row.what) {
	case setup::none:
		break;
	case setup::yyy_dir:
	case setup::xxx_dir:
		// ASSERT, because without the obstacle in place the program would run cleanly and the
		// later failures would mislead.
		ASSERT_EQ(mkdir((dir / (row.what == setup::yyy_dir ? "yyy" : "xxx")).c_str(), 0755), 0);
		break;
	case setup::yyy_full:
	case setup::xxx_full:
		ASSERT_EQ(symlink("/dev/full", (dir / (row.what == setup::yyy_full ? "yyy" : "xxx")).c_str()), 0);
		break;
	}
	std::vector<std::string> env;
	// Both variables go together: the first points the loader at the test double's directory, the
	// second picks the fault it plays. Rows without a library fault set neither.
	if (row.lib_fault) {
		env.push_back(std::string("LD_LIBRARY_PATH=") + KVO_FAULT_LIB_DIR);
		env.push_back(std::string("KVO_IO_FAULT=") + row.lib_fault);
	}
	run_result r = run_program({KVO_FILEPOKE}, in_dir(dir, backend, env));
	// Checked before the exit code, so that a run killed for taking too long is told apart from
	// one that ended with failures.
	EXPECT_EQ(r.signal, 0) << "the run must end by itself: " << r.err;
	EXPECT_EQ(r.exit_code, 1) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(tripped(r.err), row.trips) << r.err;
	std::optional<kvo_test::failure_summary> summary = kvo_test::parse_failure_lines(r.err).summary;
	ASSERT_TRUE(summary) << r.err;
	// Failures and sites both equal the number of names, so each site tripped once: yyy_directory
	// expects 3 failures at 3 sites, and a check failing twice would give 4 at 3.
	EXPECT_EQ(summary->failures, row.trips.size()) << r.err;
	EXPECT_EQ(summary->sites, row.trips.size()) << r.err;
}

// Nine rows times two backends make 18 tests.
INSTANTIATE_TEST_SUITE_P(Sites, FilepokeFault,
			 ::testing::Combine(::testing::ValuesIn(kFaults), ::testing::Values("uring", "threads")),
			 [](const auto &row_backend) {
				 // Test names may hold only letters, digits and underscores, which the row names
				 // and backends keep to, as in "yyy_directory_uring". They must also be unique.
				 return std::string(std::get<0>(row_backend.param).name) + "_" +
					std::get<1>(row_backend.param);
			 });

TEST(FilepokeFallback, RefusedRingFallsBackToThreadsAndSaysWhyOnce)
{
	scratch_dir dir;
	run_result r = run_program({KVO_FILEPOKE},
				   in_dir(dir, "auto",
					  {std::string("LD_LIBRARY_PATH=") + KVO_FAULT_LIB_DIR, "KVO_IO_FAULT=uring-setup"}));
	EXPECT_EQ(r.exit_code, 0) << r.err;
	EXPECT_EQ(count_lines_with(r.err, "io_uring unavailable ("), 1) << r.err;
	EXPECT_EQ(count_lines_with(r.err, "using worker threads"), 1) << r.err;
	if (uring_allowed()) {  // else the library lacks liburing and says so
		EXPECT_EQ(count_lines_with(r.err, "(io_uring_queue_init: EPERM"), 1) << r.err;
	}
	EXPECT_EQ(read_file(dir / "xxx"), kTest);
}

TEST(FilepokeSymbols, OnlyTheProgramsFourNamesAreExported)
{
	// The letters are those of nm: T for code, B for zero-initialised data. The whole map is
	// compared, so an extra export fails as surely as a missing one.
	EXPECT_EQ(kvo_test::exported_names(KVO_FILEPOKE, KVO_IO_LIB),
		  (std::map<std::string, std::string>{
			  {"close_complete_cb", "T"}, {"g_proc", "B"}, {"main", "T"}, {"write_complete_cb", "T"}}));
}

TEST(FilepokeSoak, ConsecutiveRunsNeverHang)
{
	scratch_dir dir;
	std::vector<std::string> backends = {"auto", "threads"};
	if (uring_allowed())
		backends.push_back("uring");
	// Backends take turns: with three of them, run 4 uses index 4 % 3 = 1, "threads".
	for (int i = 0; i < KVO_SOAK_RUNS; i++) {
		run_options o = in_dir(dir, backends[i % backends.size()]);
		// Replaces the 60 seconds that in_dir sets.
		o.timeout_seconds = 30;
		run_result r = run_program({KVO_FILEPOKE}, o);
		ASSERT_EQ(r.exit_code, 0) << "run " << i << " (" << backends[i % backends.size()] << "): " << r.err;
	}
	EXPECT_EQ(read_file(dir / "xxx"), kTest);
}

}  // namespace
