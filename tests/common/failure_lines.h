// Reads the failure reports of libkvo_io's diagnostics out of a program's
// standard error, for tests that judge which checks a run tripped:
//
//   file:line: func: check failed
//   file:line: func: check failed (N times so far)     (thinned repeats)
//   libkvo_io: N failed check(s) at M site(s):         (the exit summary)
//     file:line: func: count                           (one a site)
//     and K more sites
//
// Other lines (traces, the program's own) are passed over. A summary whose
// plural does not agree with its number is not taken for one.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kvo_test {

struct check_site {
	std::string file;  // as the compiler gave it
	int line = 0;
	std::string func;

	auto operator<=>(const check_site &) const = default;
	// The file's last path component.
	std::string base_name() const;
};

struct failure_report {
	check_site site;
	uint64_t so_far = 0;  // the count a thinned repeat gives, 0 on the first reports
};

struct failure_summary {
	uint64_t failures = 0;
	uint64_t sites = 0;
	std::vector<std::pair<check_site, uint64_t>> listed;  // site, count; in order of first failure
	uint64_t unlisted = 0;                                // "and K more sites"
};

struct failure_lines {
	std::vector<failure_report> reports;
	std::optional<failure_summary> summary;

	// The distinct sites of the reports, and of the summary (empty without one).
	std::set<check_site> reported_sites() const;
	std::set<check_site> summary_sites() const;
};

failure_lines parse_failure_lines(const std::string &err);

}  // namespace kvo_test
