/*
 * Scans the text once, line by line, as a parser with two states. Outside a summary it looks for
 * reports and headers; a header switches it to reading listed sites until a line of another form
 * ends the block. The sites become ordered check_site values, so the set-building methods drop
 * duplicates and their results compare directly.
 */
#include "failure_lines.h"

#include <cstdlib>
#include <regex>
#include <sstream>

namespace kvo_test {

namespace {

// "file:line: func"; the line is the last ":digits" before ": func".
const char kSite[] = R"((.+):([0-9]+): ([^ :]+))";

check_site site_of(const std::smatch &m)
{
	return {m[1].str(), std::atoi(m[2].str().c_str()), m[3].str()};
}

uint64_t number(const std::ssub_match &m)
{
	return std::strtoull(m.str().c_str(), nullptr, 10);
}

}  // namespace

std::string check_site::base_name() const
{
	size_t slash = file.rfind('/');
	return slash == std::string::npos ? file : file.substr(slash + 1);
}

failure_lines parse_failure_lines(const std::string &err)
{
	static const std::regex report(std::string("^") + kSite + R"(: check failed(?: \(([0-9]+) times so far\))?$)");
	static const std::regex header(R"(^libkvo_io: ([0-9]+) failed check(s?) at ([0-9]+) site(s?):$)");
	static const std::regex listed(std::string("^  ") + kSite + R"(: ([0-9]+)$)");
	static const std::regex more(R"(^  and ([0-9]+) more sites$)");

	failure_lines out;
	bool in_summary = false;
	std::istringstream in(err);
	std::smatch m;
	for (std::string line; std::getline(in, line);) {
		if (in_summary) {
			if (std::regex_match(line, m, listed)) {
				out.summary->listed.emplace_back(site_of(m), number(m[4]));
				continue;
			}
			if (std::regex_match(line, m, more)) {
				out.summary->unlisted = number(m[1]);
				continue;
			}
			// No continue here: the line that ends the block is still tried as a report or a new
			// header.
			in_summary = false;
		}
		if (std::regex_match(line, m, report)) {
			out.reports.push_back({site_of(m), m[4].matched ? number(m[4]) : 0});
		} else if (std::regex_match(line, m, header)) {
			uint64_t failures = number(m[1]), sites = number(m[3]);
			if (m[2].length() == (failures == 1 ? 0 : 1) && m[4].length() == (sites == 1 ? 0 : 1)) {
				// A later header replaces the earlier summary along with its listed sites.
				out.summary = failure_summary{failures, sites, {}, 0};
				in_summary = true;
			}
		}
	}
	return out;
}

std::set<check_site> failure_lines::reported_sites() const
{
	std::set<check_site> sites;
	for (const failure_report &r : reports)
		sites.insert(r.site);
	return sites;
}

std::set<check_site> failure_lines::summary_sites() const
{
	std::set<check_site> sites;
	if (summary)
		for (const auto &[site, count] : summary->listed)
			sites.insert(site);
	return sites;
}

}  // namespace kvo_test
