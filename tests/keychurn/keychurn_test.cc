// Judges keychurn as a whole program: its output, the traces and the library
// calls it makes for a given seed, its exported symbols, and which checks a
// misbehaving tree trips (against the fault-injecting double of libkvo_io).
//
// Every run is seeded through the replay shim, so it is deterministic.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exported_names.h"
#include "failure_lines.h"
#include "double/faults.h"
#include "run_program.h"

using kvo_test::count_lines_with;
using kvo_test::run_options;
using kvo_test::run_program;
using kvo_test::run_result;

namespace {

// The count a run without an argument reports and performs; the fault table's runs rely on it too,
// since they pass no argument.
constexpr long kDefaultIterations = 65536;

// keychurn runs on one thread, so the thread sanitizer finds nothing in it;
// its slowdown would only make the longest runs (tens of millions of walk
// steps, or entry-by-entry scans) the longest tests of that build.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
// Has to be a power of two, because the model masks a draw with kNrItems - 1: the result is an
// index from 0 to 16777215.
constexpr uint64_t kNrItems = uint64_t(1) << 24;

// One replayed clock reading in two forms: setting() hands it to the shim, seed() gives the model
// the matching generator seed. A run and the model it is compared with must use the same value.
struct replay_time {
	long sec;
	long usec;
	std::string setting() const
	{
		char buf[64];
		// The microseconds are padded to six digits so that they stay a decimal fraction: 5
		// becomes .000005, not .5.
		std::snprintf(buf, sizeof(buf), "KVO_REPLAY_TIME=%ld.%06ld", sec, usec);
		return buf;
	}
	// Must combine the two numbers as keychurn does when it seeds itself, or no prediction of the
	// model holds. For kSeedTime, 0x6553f100 ^ 0x1e240 gives 0x65521340; with zero microseconds
	// the seed is simply the seconds.
	uint32_t seed() const { return static_cast<uint32_t>(sec) ^ static_cast<uint32_t>(usec); }
};

const replay_time kSeedTime = {1700000000, 123456};

// The underscore is needed because double is a keyword.
enum class library { real, double_ };

// Settings of the double are cleared for every run; the library's and the
// loader's never pass child_env.
run_options options(library lib, const replay_time &t, std::vector<std::string> env = {})
{
	run_options o;
	o.unset = {"KEYCHURN_FAULT", "KEYCHURN_DOUBLE_LOG"};
	o.env = {std::string("LD_PRELOAD=") + KVO_REPLAY_SHIM, t.setting()};
	if (lib == library::double_)
		o.env.push_back(std::string("LD_LIBRARY_PATH=") + KEYCHURN_DOUBLE_DIR);
	o.env.insert(o.env.end(), env.begin(), env.end());
	o.timeout_seconds = 120;
	return o;
}

// Runs bin with args after the program name. The cross-checking variant takes the same arguments
// and is chosen through bin.
run_result keychurn(const std::vector<std::string> &args, const run_options &o, const char *bin = KEYCHURN_BIN)
{
	std::vector<std::string> argv = {bin};
	argv.insert(argv.end(), args.begin(), args.end());
	return run_program(argv, o);
}

std::vector<std::string> lines_of(const std::string &text)
{
	// A last line counts with or without its newline, and empty text gives no lines, so tests that
	// count lines do not notice a missing final newline.
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

// stderr less the double's own lines.
std::string without_double_lines(const std::string &err)
{
	std::string out;
	for (const std::string &line : lines_of(err))
		if (line.rfind("keychurn-double: ", 0) != 0)
			out += line + "\n";
	return out;
}

void expect_no_sanitizer_report(const run_result &r)
{
	// Two searches are needed: the undefined-behaviour sanitizer words its messages "runtime
	// error", while the reports of the others carry "Sanitizer" in their name.
	EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err.substr(0, 4000);
	EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err.substr(0, 4000);
}

// ---- a model of the program's random draws --------------------------------
//
// Replays the draws of a run from its seed and predicts the operations that
// trace and what they print, and how many items the tree holds afterwards.

struct model_run {
	std::vector<std::string> traces;  // "func: message", in order
	long items = 0;
};

// Makes the same random() calls as a run, in the same order, and tracks only which keys are
// present, not their tags. The number of draws per iteration matters as much as their values: one
// call too many or too few shifts everything predicted after it. The call reseeds the test
// process's own generator.
model_run model(const replay_time &t, long iterations)
{
	model_run m;
	// One flag per possible index, all absent at first; vector<bool> packs the 2^24 flags into
	// about 2 MiB.
	std::vector<bool> present(kNrItems);
	srandom(t.seed());
	uint64_t key_base;
	// Zero is drawn again, so the smallest key is 1 and no entry has key 0, from which the walks
	// start. random() stays below 2^31, so key_base + i cannot wrap.
	do
		key_base = static_cast<uint64_t>(random());
	while (key_base == 0);
	char buf[128];
	for (long n = 0; n < iterations; n++) {
		uint64_t i = static_cast<uint64_t>(random()) & (kNrItems - 1);
		auto k = static_cast<unsigned long long>(key_base + i);
		// A second draw picks the operation by its low two bits: 0 deletes, 1 replaces, 2 looks up
		// and 3 adds. It must follow the index draw, as the two come from one sequence.
		switch (random() & 3) {
		case 0:
			std::snprintf(buf, sizeof(buf), "del_random: %#llx -> %d", k, present[i] ? 0 : -1);
			m.traces.push_back(buf);
			// Subtract before the flag is cleared: a present key takes 1 off the count, an absent
			// one takes 0 and has been traced with -1.
			m.items -= present[i];
			present[i] = false;
			break;
		case 1:
			// Replacing an absent key leaves no trace and costs no further draw.
			if (present[i]) {
				// The value does not affect the prediction, but the draw has to be consumed to
				// keep the sequence in step.
				random();
				std::snprintf(buf, sizeof(buf), "replace_item: %#llx", k);
				m.traces.push_back(buf);
			}
			break;
		case 2:
			std::snprintf(buf, sizeof(buf), "lookup_item: %#llx", k);
			m.traces.push_back(buf);
			break;
		default:
			std::snprintf(buf, sizeof(buf), "add_item: %#llx", k);
			m.traces.push_back(buf);
			// The trace comes before this test, so adding a key twice gives two trace lines but
			// only one extra draw and one item.
			if (!present[i]) {
				random();
				present[i] = true;
				m.items++;
			}
			break;
		}
	}
	return m;
}

// "func: message" of every trace line ("trace file:line: func: message"), in order.
std::vector<std::string> traces_of(const std::string &err)
{
	std::vector<std::string> out;
	for (const std::string &line : lines_of(err)) {
		// The colon between file and line has no space after it, so the first ": " ends the site:
		// "trace keychurn.cc:12: add_item: 0x5" yields "add_item: 0x5", the form the model
		// produces.
		size_t site_end = line.find(": ");
		if (line.rfind("trace ", 0) == 0 && site_end != std::string::npos)
			out.push_back(line.substr(site_end + 2));
	}
	return out;
}

// ---- check sites, named by what they check --------------------------------
//
// "del_random: is_present(i)" is the check of that condition in del_random,
// read from the source, so that adding a check renames no other. A condition
// that recurs in one function is numbered from its second occurrence on
// ("main: it.item == nullptr #2").

// Words of text joined by single spaces.
std::string folded(const std::string &text)
{
	// Extraction skips tabs and runs of blanks alike, so re-indenting or re-wrapping a condition
	// does not change its name.
	std::istringstream in(text);
	std::string out;
	for (std::string word; in >> word;)
		out += (out.empty() ? "" : " ") + word;
	return out;
}

// A check's condition, from column at of line n to the parenthesis that
// closes the check, perhaps on a later line, which *last is set to.
std::string condition_at(const std::vector<std::string> &source, size_t n, size_t at, size_t *last)
{
	std::string raw;
	// Starts at 1 because the check's own opening parenthesis lies before at. For
	// "is_present(i));" the depth goes 2, 1, 0, and the text up to that last parenthesis,
	// "is_present(i)", is returned.
	int depth = 1;
	for (size_t l = n; l < source.size(); l++, at = 0) {
		*last = l;
		for (size_t i = at; i < source[l].size(); i++) {
			char c = source[l][i];
			depth += c == '(' ? 1 : c == ')' ? -1 : 0;
			if (depth == 0)
				return folded(raw);
			raw += c;
		}
		// Stands for the line break, so that the last word of one line and the first of the next
		// do not run together; folded removes any surplus.
		raw += ' ';
	}
	// Reached only when the parenthesis is never closed; the condition is then all the text to the
	// end of the source.
	return folded(raw);
}

std::vector<std::string> keychurn_source()
{
	// An unreadable source fails the test but still returns, with no lines, so callers then see no
	// check sites at all.
	std::ifstream in(KEYCHURN_SOURCE);
	EXPECT_TRUE(in.good()) << "cannot read " << KEYCHURN_SOURCE;
	std::vector<std::string> source;
	for (std::string line; std::getline(in, line);)
		source.push_back(line);
	return source;
}

// Every check site's name, by each source line (from 1) its statement spans.
std::map<int, std::string> check_sites_by_line(const std::vector<std::string> &source = keychurn_source())
{
	std::map<int, std::string> sites;
	std::map<std::string, int> seen;  // name -> occurrences
	std::string func;
	for (size_t n = 0; n < source.size(); n++) {
		const std::string &line = source[n];
		// A definition's head starts in column 0 and holds no ';'.
		size_t paren = line.find('(');
		if (!line.empty() && (std::isalpha(static_cast<unsigned char>(line[0])) || line[0] == '_') &&
		    paren != std::string::npos && line.find(';') == std::string::npos) {
			// Walks back from the parenthesis over identifier characters: "void del_random(" gives
			// "del_random". The name holds for the checks below until the next head replaces it.
			size_t start = paren;
			while (start > 0 && (std::isalnum(static_cast<unsigned char>(line[start - 1])) || line[start - 1] == '_'))
				start--;
			func = line.substr(start, paren - start);
		}
		static const std::string kCheck = "KVO_CHECK(";
		// Only the first check on a line is found, so the naming relies on there being at most one
		// per line.
		size_t at = line.find(kCheck);
		if (at == std::string::npos)
			continue;
		size_t last = n;
		std::string cond = condition_at(source, n, at + kCheck.size(), &last);
		std::string name = func + ": " + cond;
		// Counted under the bare name, before any suffix is added: the first occurrence keeps the
		// bare name, the next ones get " #2", " #3" and so on in source order.
		int occurrence = ++seen[name];
		if (occurrence > 1)
			name += " #" + std::to_string(occurrence);
		// A check spread over several lines is entered under each of them, so a reported failure
		// finds its name whichever of those lines it carries.
		for (size_t l = n; l <= last && l < source.size(); l++)
			sites[static_cast<int>(l + 1)] = name;
		// Continues after the statement's last line; the loop's own increment makes the step.
		n = last;
	}
	return sites;
}

std::set<std::string> all_check_sites(const std::vector<std::string> &source = keychurn_source())
{
	// The set folds the several lines of one check into a single name.
	std::set<std::string> all;
	for (const auto &[line, name] : check_sites_by_line(source))
		all.insert(name);
	return all;
}

// Sites named by the failure summary.
std::set<std::string> failed_sites(const std::string &err)
{
	// Built on the first call and kept, so the source is read and parsed once per test process
	// here.
	static const std::map<int, std::string> by_line = check_sites_by_line();
	kvo_test::failure_lines failures = kvo_test::parse_failure_lines(err);
	std::set<kvo_test::check_site> summary = failures.summary_sites();
	std::set<std::string> out;
	for (const kvo_test::check_site &site : summary) {
		auto name = by_line.find(site.line);
		EXPECT_EQ(site.base_name(), "keychurn.cc") << site.file;
		if (name == by_line.end()) {
			ADD_FAILURE() << "no check at keychurn.cc:" << site.line;
			// There is no name to compare or add for this line; the failure is recorded and the
			// remaining sites are still examined.
			continue;
		}
		// The part of the name before the first colon is the function found by scanning the
		// source; comparing it with the function the program reported shows when the scan assigned
		// a check to the wrong one.
		EXPECT_EQ(name->second.substr(0, name->second.find(':')), site.func) << name->second;
		out.insert(name->second);
	}
	// Every failure printed before the summary names a site the summary lists.
	for (const kvo_test::check_site &site : failures.reported_sites())
		EXPECT_EQ(summary.count(site), 1u) << site.file << ":" << site.line;
	return out;
}

// Comparing sets as text makes a mismatch print as two readable lists. Sets iterate in sorted
// order, so equal sets give equal strings.
std::string joined(const std::set<std::string> &s)
{
	std::string out;
	for (const std::string &x : s)
		out += (out.empty() ? "" : " ") + x;
	return "{" + out + "}";
}

TEST(CheckSiteNames, AnAddedCheckRenamesNoOther)
{
	std::vector<std::string> source = keychurn_source();
	// Taken before any line is inserted: the names computed from the changed source must be these
	// plus exactly the two added ones, although the line numbers have moved.
	std::set<std::string> want = all_check_sites(source);
	// A one-line check first in del_random, a two-line one first in main.
	const struct {
		const char *head;
		std::vector<std::string> lines;
		const char *name;
	} added[] = {
		{"void del_random(", {"\tKVO_CHECK(i < kNrItems);"}, "del_random: i < kNrItems"},
		{"int main(", {"\tKVO_CHECK(argc > 0 &&", "\t\t  argv != nullptr);"}, "main: argc > 0 && argv != nullptr"},
	};
	for (const auto &a : added) {
		// Searched anew in each round, because the insertion below invalidates iterators and
		// shifts the lines.
		auto head = std::find_if(source.begin(), source.end(),
					 [&](const std::string &line) { return line.rfind(a.head, 0) == 0; });
		ASSERT_NE(head, source.end()) << a.head;
		source.insert(head + 2, a.lines.begin(), a.lines.end());  // past the opening brace
		want.insert(a.name);
	}
	EXPECT_EQ(joined(all_check_sites(source)), joined(want));
}

// ---- with either library: output, traces, determinism --------------------

class KeychurnRun : public ::testing::TestWithParam<library> {
protected:
	run_options opts(std::vector<std::string> env = {}) const { return options(GetParam(), kSeedTime, env); }
};

// The two counts differ for a negative argument: "-5" is reported as -5 but runs no iteration, so
// the model is given 0.
struct arg_case {
	std::vector<std::string> args;
	long iterations;  // as the first line reports it
	long loop;        // iterations actually run
};

TEST_P(KeychurnRun, ArgumentsGiveTheThreeLines)
{
	// Besides plain numbers these cover a missing argument, text that is no number, which counts
	// as 0, and a surplus argument, which changes nothing.
	const arg_case cases[] = {
		{{}, kDefaultIterations, kDefaultIterations},
		{{"0"}, 0, 0},
		{{"abc"}, 0, 0},
		{{"-5"}, -5, 0},
		{{"1000"}, 1000, 1000},
		{{"1000", "ignored"}, 1000, 1000},
	};
	for (const arg_case &c : cases) {
		SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
		run_result r = keychurn(c.args, opts());
		EXPECT_EQ(r.exit_code, 0) << r.err;
		std::vector<std::string> out = lines_of(r.out);
		ASSERT_EQ(out.size(), 3u) << r.out;
		EXPECT_EQ(out[0], std::to_string(c.iterations) + " iterations");
		long items = model(kSeedTime, c.loop).items;
		long seen_items = -1, dir_nodes = -1;
		int end = 0;
		// %n stores how many characters were consumed but is not part of the returned count, hence
		// 2. If the text after the second number differs, end stays 0, and the length comparison
		// below fails; it also fails for anything trailing the expected line.
		ASSERT_EQ(std::sscanf(out[1].c_str(), "%ld items, %ld dir nodes, cleaning up%n", &seen_items, &dir_nodes,
				      &end),
			  2)
			<< out[1];
		EXPECT_EQ(static_cast<size_t>(end), out[1].size()) << out[1];
		EXPECT_EQ(seen_items, items);
		// Interior nodes are predicted only for the empty tree; for others it is enough that the
		// line parses.
		if (items == 0) {
			EXPECT_EQ(dir_nodes, 0) << "an empty tree has no interior nodes";
		}
		EXPECT_EQ(out[2], "done");
		EXPECT_EQ(without_double_lines(r.err), "") << "a quiet run prints nothing else";
	}
}

TEST_P(KeychurnRun, TracesOneLinePerTracedOperationInDrawOrder)
{
	const long n = 3000;
	run_result r = keychurn({std::to_string(n)}, opts({"KVO_LOG_LEVEL=7"}));
	EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
	model_run m = model(kSeedTime, n);
	std::vector<std::string> seen = traces_of(r.err);
	// Must be an assertion that stops the test, since the loop below indexes the model's list by
	// positions in the seen one.
	ASSERT_EQ(seen.size(), m.traces.size());
	for (size_t i = 0; i < seen.size(); i++)
		ASSERT_EQ(seen[i], m.traces[i]) << "trace " << i;
}

TEST_P(KeychurnRun, TraceListSelectsOneOperation)
{
	const long n = 3000;
	run_result r = keychurn({std::to_string(n)}, opts({"KVO_TRACE_LIST=lookup_item"}));
	EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
	std::vector<std::string> want;
	for (const std::string &t : model(kSeedTime, n).traces)
		if (t.rfind("lookup_item: ", 0) == 0)
			want.push_back(t);
	EXPECT_EQ(traces_of(r.err), want);
	// traces_of leaves out a trace line without a ": " after its site; the raw count includes it,
	// so a stray line of another shape is noticed as well.
	EXPECT_EQ(count_lines_with(r.err, "trace "), static_cast<int>(want.size()));
}

// Two runs with one seed must agree byte for byte on both streams, while a third with another seed
// must differ on stderr. Standard output is not required to differ, because two seeds may happen
// to leave the same counts.
TEST_P(KeychurnRun, SameSeedSameRunOtherSeedOtherRun)
{
	std::vector<std::string> env = {"KVO_LOG_LEVEL=7"};
	if (GetParam() == library::double_)
		env.push_back("KEYCHURN_DOUBLE_LOG=1");  // every library call and its answer
	run_result a = keychurn({"2000"}, opts(env));
	run_result b = keychurn({"2000"}, opts(env));
	run_result c = keychurn({"2000"}, options(GetParam(), {1700000001, 654321}, env));
	EXPECT_EQ(a.exit_code, 0);
	EXPECT_EQ(a.out, b.out);
	EXPECT_EQ(a.err, b.err);
	EXPECT_NE(a.err, c.err);
	if (GetParam() == library::double_) {
		// Shows that the equality above covered the logged library calls and did not merely
		// compare two logs without them.
		EXPECT_GT(count_lines_with(a.err, "keychurn-double: next"), 100) << "the call log is on";
	}
}

// One run of the cross-checking binary: which library it loads, the iteration argument, and the
// fault to inject, where null means a correct tree.
struct summary_run {
	library lib;
	const char *iterations;
	const char *fault;  // or null
};

void PrintTo(const summary_run &c, std::ostream *os)
{
	*os << c.iterations << (c.fault ? std::string(" ") + c.fault : "");
}

class KeychurnSummary : public ::testing::TestWithParam<summary_run> {};

TEST_P(KeychurnSummary, PresenceSummaryAgreesWithTheKeys)
{
	// The variant compares every presence answer and every successor the
	// summary finds with the shadow keys, and the whole summary at the end;
	// it aborts on the first disagreement.
	if (kThreadSanitizer)
		GTEST_SKIP() << "single-threaded and long: left to the other builds";
	const summary_run &c = GetParam();
	std::vector<std::string> env;
	// The trace list is set along with the fault because the double learns from the trace calls
	// which operation it is serving, and needs that to aim the fault.
	if (c.fault != nullptr)
		env = {std::string("KEYCHURN_FAULT=") + c.fault, "KVO_TRACE_LIST=keychurn_double"};
	run_result r = keychurn({c.iterations}, options(c.lib, kSeedTime, env), KEYCHURN_CROSSCHECK_BIN);
	// An injected fault trips ordinary checks, which end in exit code 1; a disagreement of the
	// summary would abort instead and show as a signal. The two outcomes therefore have to be
	// tested separately.
	EXPECT_EQ(r.exit_code, c.fault ? 1 : 0) << r.err.substr(0, 2000);
	EXPECT_EQ(r.signal, 0) << r.err.substr(0, 2000);
	EXPECT_EQ(r.err.find("summary disagrees"), std::string::npos) << r.err;
	EXPECT_EQ(lines_of(r.out).size(), 3u);
}

// The double's phantom deletion clears a key that was never set.
INSTANTIATE_TEST_SUITE_P(Runs, KeychurnSummary,
			 ::testing::Values(summary_run{library::real, "65536", nullptr},
					   summary_run{library::real, "250000", nullptr},
					   summary_run{library::double_, "65536", "del_phantom"}));

// Becomes part of the test name, where gtest accepts only letters, digits and underscores.
std::string library_name(const ::testing::TestParamInfo<library> &p)
{
	return p.param == library::real ? "Real" : "Double";
}

INSTANTIATE_TEST_SUITE_P(Library, KeychurnRun, ::testing::Values(library::real, library::double_), library_name);

TEST(Keychurn, LostOutputFailsTheRun)
{
	// The shell takes the argument after the script as $0, so the binary's path needs no quoting
	// inside the script. exec lets keychurn replace the shell, so the exit code is its own. Writes
	// to /dev/full fail for lack of space.
	run_result r = run_program({"/bin/sh", "-c", "exec \"$0\" 0 > /dev/full", KEYCHURN_BIN},
				   options(library::real, kSeedTime));
	EXPECT_EQ(r.exit_code, 1);
	EXPECT_NE(r.err.find("keychurn: writing standard output failed"), std::string::npos) << r.err;
}

TEST(Keychurn, ExportsOnlyMainIterateCbAndGItems)
{
	// The whole map is compared, so one more exported name fails the test just as a missing one
	// does. The letters are nm's: B for zero-initialised data, T for code. g_items has to stay
	// exported because the double finds it with dlsym.
	EXPECT_EQ(kvo_test::exported_names(KEYCHURN_BIN, KVO_IO_LIB),
		  (std::map<std::string, std::string>{{"g_items", "B"}, {"iterate_cb", "T"}, {"main", "T"}}));
}

// ---- the fault table -------------------------------------------------------

struct fault_case {
	// The name handed over in KEYCHURN_FAULT, also used as the test's name, so it must be a valid
	// identifier part and occur in one row only.
	const char *fault;
	std::set<std::string> trips;  // check sites, "func: condition"
	const char *why;
	bool long_run = false;  // drives every walk of the passes to its limit
};

// Each row gives the complete set of checks its fault trips, not just the first. The strings must
// equal the names built from the source, with single spaces and the " #2" style suffixes, so
// rewording a condition in keychurn means editing each row that lists it. Inserting a check with
// the same condition earlier in the same function shifts the suffixes of those after it.
const fault_case kFaultTable[] = {
	{"none", {}, "a correct tree trips nothing"},

	{"del_misses_present", {"del_random: !is_present(i)"}, "deleting a present key finds nothing"},
	{"del_phantom",
	 {"del_random: is_present(i)", "main: static_cast<uint64_t>(count_tag) == tag_counts[v]",
	  "main: tag_counts[v] == g_tree.tag_count[v]", "main: count_cb == 0",
	  "main: tag_counts[0] == 0 && tag_counts[1] == 0"},
	 "deleting an absent key (tag 0, counted) reports a removal: the shadow count of tag 0 drops one below the tree's, "
	 "so the tag-0 walk, the tree's counter, the total and the filtered removal all disagree"},
	{"del_phantom_uncounted",
	 {"del_random: is_present(i)", "del_random: tag_counts[g_items[i].tag] != 0",
	  "main: static_cast<uint64_t>(count_tag) == tag_counts[v]", "main: tag_counts[v] == g_tree.tag_count[v]",
	  "main: count_cb == 0", "main: tag_counts[0] == 0 && tag_counts[1] == 0"},
	 "as above while no item of the entry's tag is counted: its count is zero too"},
	{"del_rm_ignored",
	 {"lookup_item: it.item == &g_items[j].key", "iterate_cb: item->key >= last_key", "main: it.item->key >= prev",
	  "main: it.item == nullptr", "main: count_cb == count", "main: it.item == nullptr #2",
	  "main: static_cast<uint64_t>(count_tag) == tag_counts[v]", "main: tag_counts[v] == g_tree.tag_count[v]",
	  "main: count_cb == 0", "main: it.item == nullptr #3", "main: tag_counts[0] == 0 && tag_counts[1] == 0",
	  "main: g_tree.tag_count[0] == 0 && g_tree.tag_count[1] == 0", "main: it.item == nullptr #4", "main: count == 0"},
	 "a deletion's removal leaves the item in the tree while the shadow zeroes its key: successor walks meet "
	 "it, and every later step from it starts again at key 0, so each of the four walks of the passes ends "
	 "only at its limit",
	 true},

	{"add_result_error", {"add_item: r == 0"}, "an insertion that worked answers failure"},
	{"add_wrong_item", {"add_item: it.item == &g_items[i].key"}, "an insertion answers another item than the one stored"},

	{"replace_lookup1_error",
	 {"replace_item: r == 0 && it.item == &g_items[i].key"},
	 "the first lookup of a replacement answers failure"},
	{"replace_ignored", {"replace_item: r == 0 && it.item == &replace_probe"}, "the first replacement does not replace"},
	{"replace_lookup3_error",
	 {"replace_item: r == 0 && it.item == &g_items[i].key #2"},
	 "the third lookup of a replacement answers failure"},
	{"replace_tag_lie",
	 {"replace_item: g_items[i].tag == t", "main: static_cast<uint64_t>(count_tag) == tag_counts[v]",
	  "main: tag_counts[v] == g_tree.tag_count[v]"},
	 "the tree answers tag 3 for an item of tag 2 (or the reverse): the shadow counts of 2 and 3 go wrong in "
	 "opposite directions, so their sum still holds"},
	{"replace_tag_above_3",
	 {"replace_item: g_items[i].tag == t", "replace_item: t <= 3 && tag_counts[t] != 0",
	  "main: static_cast<uint64_t>(count_tag) == tag_counts[v]", "main: tag_counts[v] == g_tree.tag_count[v]",
	  "main: count_cb == 0"},
	 "the tree answers tag 200: both tag checks fail, no count past tag_counts is read or written, and the "
	 "entry's old tag stays counted once too often"},

	{"lookup_error", {"lookup_item: r == 0"}, "a lookup answers failure"},
	{"lookup_phantom",
	 {"lookup_item: (it.item == nullptr) == !is_present(i)", "lookup_item: it.item == &g_items[i].key",
	  "lookup_item: it.item == &g_items[i].key #2"},
	 "a lookup of an absent key finds an item: presence, identity and the fresh iterator's answer all fail"},
	{"lookup_wrong_item", {"lookup_item: it.item == &g_items[i].key"}, "a lookup answers another item with the same key"},
	{"lookup_next_stays", {"lookup_item: it.item != &g_items[i].key"}, "a step from a found item stays on it"},
	{"lookup_next_from_empty_skips",
	 {"lookup_item: it.item == &g_items[i].key #2"},
	 "a fresh iterator skips the key itself"},
	{"lookup_walk_skips", {"lookup_item: it.item == &g_items[j].key"}, "a successor walk skips one item"},

	{"cb_swap", {"iterate_cb: item->key >= last_key"}, "the callback walk gives a smaller key after a larger"},
	{"cb_repeat",
	 {"iterate_cb: last_key == 0 || item->key != last_key"},
	 "the callback walk gives one key twice (and skips the next)"},
	{"cb_skip",
	 {"main: count_cb == count", "main: count_cb == 0"},
	 "the callback walk misses an item: it disagrees with the iterator walk"},

	{"walk_swap", {"main: it.item->key >= prev"}, "the iterator walk gives a smaller key after a larger"},
	{"walk_repeat",
	 {"main: prev == 0 || it.item->key != prev"},
	 "the iterator walk gives one key twice (and skips the next)"},
	{"walk_cycle",
	 {"main: it.item->key >= prev", "main: it.item == nullptr", "main: count_cb == count", "main: count == 0"},
	 "the iterator walk steps back for ever: its limit ends it"},

	{"tag_walk_wrong_value", {"main: radix_tree_get_tags(&it) == v"}, "the tree misreports one tag in a tag walk"},
	{"tag_walk_foreign_tag",
	 {"main: radix_tree_get_tags(&it) == v", "main: static_cast<uint64_t>(count_tag) == tag_counts[v]"},
	 "the tag-0 walk also returns a tag-2 item: it fails the tag check and is still counted"},
	{"tag_walk_stuck",
	 {"main: it.item == nullptr #2", "main: static_cast<uint64_t>(count_tag) == tag_counts[v]"},
	 "the tag-0 walk never moves on: its limit ends it"},
	{"tag_walk_skip", {"main: static_cast<uint64_t>(count_tag) == tag_counts[v]"}, "the tag-1 walk misses an item"},
	{"tree_tag_count_off", {"main: tag_counts[v] == g_tree.tag_count[v]"}, "the tree's count of tag 2 is one too high"},
	{"uncounted_item_tag_above_3",
	 {"main: count_cb == 0"},
	 "an item the shadow does not count, with tag 200: no tag walk returns it, only the total fails, and the "
	 "full removal still removes it"},

	{"filtered_removal_wrong_tag",
	 {"main: e != nullptr && e->tag <= 1"},
	 "the filtered removal also returns a tag-2 item"},
	{"filtered_removal_foreign_item",
	 {"main: e != nullptr && e->tag <= 1", "main: tag_counts[0] == 0 && tag_counts[1] == 0"},
	 "the filtered removal returns an item outside g_items in place of a tag-0 entry: its tag is never read, no "
	 "shadow count changes (so tag 0 stays counted), and it is still removed and counted out"},
	{"filtered_removal_stuck",
	 {"main: it.item == nullptr #3", "main: tag_counts[0] == 0 && tag_counts[1] == 0",
	  "main: g_tree.tag_count[0] == 0 && g_tree.tag_count[1] == 0", "main: count == 0"},
	 "the filtered removal never moves on: its limit ends it"},
	{"filtered_removal_skip",
	 {"main: tag_counts[0] == 0 && tag_counts[1] == 0", "main: g_tree.tag_count[0] == 0 && g_tree.tag_count[1] == 0"},
	 "the filtered removal misses a tag-0 or tag-1 item"},
	{"rm_keeps_tag_count",
	 {"main: g_tree.tag_count[0] == 0 && g_tree.tag_count[1] == 0"},
	 "a removal does not lower the tree's tag count"},
	{"full_removal_stuck",
	 {"main: it.item == nullptr #4", "main: count == 0"},
	 "the full removal never moves on: its limit ends it"},
	{"full_removal_skip", {"main: count == 0"}, "the full removal misses an item"},
};

// Test names carry the fault's name rather than the parameter's bytes.
void PrintTo(const fault_case &c, std::ostream *os)
{
	*os << c.fault;
}

// gtest finds this overload through the namespace of the enum and prints the label in place of a
// number.
void PrintTo(library lib, std::ostream *os)
{
	*os << (lib == library::real ? "real library" : "double");
}

class FaultTable : public ::testing::TestWithParam<fault_case> {};

// Runs keychurn once per row with the fault injected and compares the checks that failed with the
// row. It also requires that the fault was really injected and that the run went on through its
// failed checks to the last output line.
TEST_P(FaultTable, TripsExactlyTheNamedChecks)
{
	const fault_case &c = GetParam();
	// Only rows with walks that run to their limits are left out; the remaining faults are still
	// tested in that build.
	if (kThreadSanitizer && c.long_run)
		GTEST_SKIP() << "single-threaded and long (four walks to their limits): left to the other builds";
	// KVO_TRACE_LIST names no site: every trace site then calls into the
	// double, which tells the operations apart by them, and nothing prints.
	run_result r = keychurn(
		{}, options(library::double_, kSeedTime, {std::string("KEYCHURN_FAULT=") + c.fault, "KVO_TRACE_LIST=keychurn_double"}));
	SCOPED_TRACE(c.why);
	expect_no_sanitizer_report(r);
	// The row "none" injects nothing, so there is no such message to look for. For the others, a
	// fault that never fired would otherwise look like checks that failed to notice it.
	if (std::string(c.fault) != "none") {
		EXPECT_NE(r.err.find(std::string("keychurn-double: injected ") + c.fault), std::string::npos)
			<< "the fault never got its chance";
	}
	// Equality works in both directions: an expected check that held and an unexpected one that
	// failed are both errors.
	EXPECT_EQ(joined(failed_sites(r.err)), joined(c.trips)) << r.err.substr(0, 3000);
	// A single tripped check is enough for exit code 1; only a row with an empty set expects 0.
	EXPECT_EQ(r.exit_code, c.trips.empty() ? 0 : 1) << r.err.substr(0, 3000);
	std::vector<std::string> out = lines_of(r.out);
	ASSERT_EQ(out.size(), 3u) << r.out;
	EXPECT_EQ(out[0], std::to_string(kDefaultIterations) + " iterations");
	EXPECT_EQ(out[2], "done");
}

std::string fault_name(const ::testing::TestParamInfo<fault_case> &p)
{
	return p.param.fault;
}

INSTANTIATE_TEST_SUITE_P(Double, FaultTable, ::testing::ValuesIn(kFaultTable), fault_name);

// Compares the union of the rows with the checks found in the source, so a new check needs a fault
// that trips it, and a row naming a check that no longer exists is found too.
TEST(FaultTableCoverage, EveryCheckSiteIsTrippedBySomeFault)
{
	std::set<std::string> all = all_check_sites(), tripped;
	for (const fault_case &c : kFaultTable)
		tripped.insert(c.trips.begin(), c.trips.end());
	// The fixed number guards the source scan itself, and has to be adapted whenever a check is
	// added or removed.
	EXPECT_EQ(all.size(), 33u) << "29 checks and 4 walk limits";
	EXPECT_EQ(joined(tripped), joined(all));
}

// Keeps the table and the double's list of names in step both ways: a fault without a row and a
// row without a fault each make the strings differ. "none" counts as a name like the others.
TEST(FaultTableCoverage, EveryFaultOfTheDoubleHasOneRow)
{
	std::set<std::string> faults, rows;
	for (std::string_view name : keychurn_double::kFaultNames)
		faults.insert(std::string(name));
	for (const fault_case &c : kFaultTable)
		EXPECT_TRUE(rows.insert(c.fault).second) << "two rows for " << c.fault;
	EXPECT_EQ(joined(rows), joined(faults));
}

// ---- the passes' edge cases, against a correct double --------------------

struct finit_counts {
	// -1 marks a number that was not read, so that a missing report cannot pass for counts of
	// zero.
	long left = -1, filtered = -1, full = -1, tags[4] = {-1, -1, -1, -1};
};

// Reads the double's closing report from anywhere in stderr. sscanf stops at the first mismatch,
// so numbers after that point keep their -1.
finit_counts finit_line(const std::string &err)
{
	finit_counts f;
	size_t at = err.find("keychurn-double: finit: ");
	if (at != std::string::npos)
		std::sscanf(err.c_str() + at,
			    "keychurn-double: finit: %ld items left; filtered removal removed %ld, full removal removed "
			    "%ld; tags at the passes 0:%ld 1:%ld 2:%ld 3:%ld",
			    &f.left, &f.filtered, &f.full, &f.tags[0], &f.tags[1], &f.tags[2], &f.tags[3]);
	return f;
}

// With no items each walk ends at once. The zeros checked here also prove that the double's report
// was printed, since a missing one would leave -1.
TEST(KeychurnPasses, EmptyTreePassesEveryCheck)
{
	run_result r = keychurn({"0"}, options(library::double_, kSeedTime));
	EXPECT_EQ(r.exit_code, 0) << r.err;
	EXPECT_EQ(r.out, "0 iterations\n0 items, 0 dir nodes, cleaning up\ndone\n");
	finit_counts f = finit_line(r.err);
	EXPECT_EQ(f.left, 0);
	EXPECT_EQ(f.filtered, 0);
	EXPECT_EQ(f.full, 0);
}

TEST(KeychurnPasses, RemovalPassesSplitByTag)
{
	run_result r = keychurn({}, options(library::double_, kSeedTime));
	EXPECT_EQ(r.exit_code, 0) << r.err;
	finit_counts f = finit_line(r.err);
	EXPECT_EQ(f.left, 0);
	// The tag counts are those the tree held when the passes began. The filtered pass must take
	// exactly tags 0 and 1 and leave the rest to the full removal; together they must match the
	// number of items the model predicts.
	EXPECT_EQ(f.filtered, f.tags[0] + f.tags[1]);
	EXPECT_EQ(f.full, f.tags[2] + f.tags[3]);
	EXPECT_EQ(f.filtered + f.full, model(kSeedTime, kDefaultIterations).items);
}

// Covers a filtered removal that finds nothing to remove while the tree is not empty, which a long
// run with all four tags cannot show.
TEST(KeychurnPasses, TreeOfTags2And3LosesNothingToTheFilteredRemoval)
{
	// A short run whose few items all drew tag 2 or 3; the seed is searched
	// for, so the test does not rest on one generator's sequence.
	for (long sec = 1; sec <= 400; sec++) {
		// With zero microseconds the seed equals sec, so each round tries a different one. Eight
		// iterations keep the tree small enough for tags 0 and 1 to be absent by chance.
		run_result r = keychurn({"8"}, options(library::double_, {sec, 0}));
		finit_counts f = finit_line(r.err);
		// A seed is passed over if any item has tag 0 or 1, and also if the tree is empty, which
		// would make the checks below hold trivially. A run without a report is passed over too,
		// as its counts are -1.
		if (f.tags[0] != 0 || f.tags[1] != 0 || f.tags[2] + f.tags[3] == 0)
			continue;
		EXPECT_EQ(r.exit_code, 0) << r.err;
		EXPECT_EQ(f.filtered, 0);
		EXPECT_EQ(f.full, f.tags[2] + f.tags[3]);
		EXPECT_EQ(f.left, 0);
		return;
	}
	// Reached only when none of the 400 seeds fits; the first that does ends the test above.
	FAIL() << "no seed gave a tree of tags 2 and 3 only";
}

}  // namespace
