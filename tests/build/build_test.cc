// The build's output judged as files: every run path, the libraries the
// programs load when the directory they run in holds impostors, and the
// source names the binaries carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "run_program.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;
using kvo_test::run_options;
using kvo_test::run_program;
using kvo_test::run_result;
using kvo_test::scratch_dir;

namespace {

// Executables and shared objects, found by their ELF header; objects and
// archives are not loaded by anyone.
bool is_linked_elf(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	unsigned char h[18] = {};
	if (!in.read(reinterpret_cast<char *>(h), sizeof(h)))
		return false;
	if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F')
		return false;
	unsigned type = h[5] == 1 ? h[16] | h[17] << 8 : h[17] | h[16] << 8;
	return type == 2 /* ET_EXEC */ || type == 3 /* ET_DYN */;
}

std::vector<fs::path> linked_binaries(const fs::path &top)
{
	std::vector<fs::path> found;
	for (const fs::directory_entry &e : fs::recursive_directory_iterator(top))
		if (e.is_regular_file() && !e.is_symlink() && is_linked_elf(e.path()))
			found.push_back(e.path());
	return found;
}

// The loader reads an empty element as the working directory and resolves a
// relative one against it; only absolute and $ORIGIN-based ones are safe.
bool safe_element(const std::string &e)
{
	for (const char *origin : {"$ORIGIN", "${ORIGIN}"}) {
		std::string o(origin);
		if (e.rfind(o, 0) == 0)
			return e.size() == o.size() || e[o.size()] == '/';
	}
	return !e.empty() && e[0] == '/';
}

// Every DT_RPATH and DT_RUNPATH problem of one binary, one line each.
std::vector<std::string> run_path_faults(const fs::path &binary)
{
	run_result r = run_program({KVO_READELF, "-dW", binary.string()});
	if (r.exit_code != 0)
		return {"readelf failed: " + r.err};
	std::vector<std::string> faults;
	std::regex entry(R"(\((RPATH|RUNPATH)\)\s+Library r(?:un)?path: \[(.*)\])");
	for (std::sregex_iterator m(r.out.begin(), r.out.end(), entry), end; m != end; ++m) {
		std::string kind = (*m)[1], value = (*m)[2];
		if (kind == "RPATH")
			faults.push_back("DT_RPATH [" + value + "]: LD_LIBRARY_PATH could not override it");
		std::string element;
		std::istringstream elements(value + ":");
		while (std::getline(elements, element, ':'))
			if (!safe_element(element))
				faults.push_back(kind + " [" + value + "] has the element '" + element + "'");
	}
	return faults;
}

void expect_safe_run_paths(const fs::path &top, const std::vector<std::string> &must_include)
{
	std::vector<fs::path> binaries = linked_binaries(top);
	std::set<std::string> names;
	for (const fs::path &b : binaries) {
		names.insert(b.filename().string());
		for (const std::string &f : run_path_faults(b))
			ADD_FAILURE() << b.string() << ": " << f;
	}
	// A library counts by its versioned file name (libkvo_io.so.1.0.0 for libkvo_io.so.1).
	for (const std::string &n : must_include)
		EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string &have) { return have.rfind(n, 0) == 0; }))
			<< n << " not found below " << top.string();
}

TEST(RunPaths, EveryBinaryOfTheBuildTreeIsAbsoluteOrOriginBased)
{
	expect_safe_run_paths(KVO_BINARY_DIR, {"keychurn", "filepoke", "libkvo_io.so.1", "libkvo_replay_time.so",
					       fs::path(KVO_PROBE_C).filename().string()});
}

TEST(RunPaths, EveryBinaryOfTheInstalledTreeIsAbsoluteOrOriginBased)
{
	scratch_dir prefix;
	run_result r = run_program({KVO_CMAKE, "--install", KVO_BINARY_DIR, "--prefix", prefix.path()});
	ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
	expect_safe_run_paths(prefix.path(), {"keychurn", "filepoke", "libkvo_io.so.1", "libkvo_replay_time.so"});
}

struct program_run {
	const char *name;
	std::vector<std::string> argv;
};

const program_run kPrograms[] = {
	{"keychurn", {KEYCHURN_BIN, "1000"}},
	{"filepoke", {KVO_FILEPOKE}},
};

// Runs p in dir after planting there a C library and a libkvo_io.so.1 that
// must never load, with the loader's library search traced on stderr.
run_result run_among_impostors(const program_run &p, const fs::path &dir, std::vector<std::string> env = {})
{
	fs::copy_file(KVO_PLANTED_LIBC, dir / "libc.so.6");
	fs::copy_file(KVO_PLANTED_KVO_IO, dir / "libkvo_io.so.1");
	run_options o;
	o.cwd = dir;
	o.env = std::move(env);
	o.env.push_back("LD_DEBUG=libs");
	o.timeout_seconds = 120;
	return run_program(p.argv, o);
}

// Files the loader tried, as its LD_DEBUG=libs trace names them.
std::vector<std::string> files_tried(const std::string &err)
{
	std::vector<std::string> tried;
	std::regex trying(R"(trying file=(\S+))");
	for (std::sregex_iterator m(err.begin(), err.end(), trying), end; m != end; ++m)
		tried.push_back((*m)[1]);
	return tried;
}

TEST(PlantedLibraries, NeitherProgramLoadsLibrariesFromTheDirectoryItRunsIn)
{
	for (const program_run &p : kPrograms) {
		scratch_dir dir;
		run_result r = run_among_impostors(p, dir.path());
		EXPECT_EQ(r.exit_code, 0) << p.name << "\n" << r.err;
		EXPECT_EQ(r.err.find("planted library loaded"), std::string::npos) << p.name;
		for (const std::string &f : files_tried(r.err))
			EXPECT_TRUE(f[0] == '/' && f.rfind(dir.path() + "/", 0) != 0)
				<< p.name << " looked for a library at " << f;
	}
}

// The planted files are good impostors: a loader that searched the directory
// would pick them and the run would fail.
TEST(PlantedLibraries, ALoaderToldToSearchThereWouldPickThem)
{
	for (const program_run &p : kPrograms) {
		scratch_dir dir;
		run_result r = run_among_impostors(p, dir.path(), {"LD_LIBRARY_PATH=" + dir.path()});
		EXPECT_NE(r.exit_code, 0) << p.name << "\n" << r.err;
		std::vector<std::string> tried = files_tried(r.err);
		EXPECT_NE(std::find(tried.begin(), tried.end(), dir / "libc.so.6"), tried.end())
			<< p.name << "\n" << r.err;
	}
}

std::string source_line(const std::string &repo_relative, int line)
{
	std::ifstream in(fs::path(KVO_SOURCE_DIR) / repo_relative);
	std::string text;
	for (int i = 0; i < line && std::getline(in, text); i++) {
	}
	return in ? text : std::string();
}

bool repo_relative(const std::string &path)
{
	return !path.empty() && path[0] != '/' && path.rfind("./", 0) != 0 && path.rfind("../", 0) != 0;
}

TEST(SourceNames, AFailureLineOpensFromTheRepositoryRoot)
{
	run_result r = run_program({KVO_PROBE_C, "two-checks"});
	std::regex report(R"((\S+):(\d+): two_checks: check failed)");
	int reports = 0;
	for (std::sregex_iterator m(r.err.begin(), r.err.end(), report), end; m != end; ++m, ++reports) {
		std::string file = (*m)[1];
		EXPECT_EQ(file, "tests/diag/diag_probe.c");
		EXPECT_NE(source_line(file, std::stoi((*m)[2])).find("KVO_CHECK("), std::string::npos) << (*m)[0];
	}
	EXPECT_EQ(reports, 2) << r.err;
}

TEST(SourceNames, KeychurnTracesNameItsSourceFromTheRepositoryRoot)
{
	run_options o;
	o.env = {"KVO_LOG_LEVEL=7"};
	run_result r = run_program({KEYCHURN_BIN, "20"}, o);
	ASSERT_EQ(r.exit_code, 0) << r.err;
	std::regex trace(R"(^trace (\S+):(\d+): )");
	std::istringstream lines(r.err);
	int traces = 0;
	for (std::string line; std::getline(lines, line);) {
		std::smatch m;
		if (!std::regex_search(line, m, trace))
			continue;
		traces++;
		EXPECT_TRUE(repo_relative(m[1])) << line;
		EXPECT_NE(source_line(m[1], std::stoi(m[2])).find("KVO_TRACE("), std::string::npos) << line;
	}
	EXPECT_GT(traces, 0) << r.err;
}

// Neither the source nor the build directory of this machine is written into
// what ships.
TEST(SourceNames, ShippedBinariesCarryNoDirectoryOfTheBuildMachine)
{
#if KVO_ASAN
	// GCC's AddressSanitizer names each module in its global metadata by the
	// path it was compiled from, unmapped; sanitized builds never ship.
	GTEST_SKIP() << "AddressSanitizer build";
#endif
	for (const char *binary : {KEYCHURN_BIN, KVO_FILEPOKE, KVO_IO_LIB}) {
		std::ifstream in(binary, std::ios::binary);
		std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		ASSERT_FALSE(bytes.empty()) << binary;
		for (const char *dir : {KVO_SOURCE_DIR, KVO_BINARY_DIR})
			EXPECT_EQ(bytes.find(dir), std::string::npos) << binary << " names " << dir;
	}
}

}  // namespace
