/*
 * Runs nm on the binary, turns its output into a map from name to type letter, then drops the
 * toolchain's names and those the optional library also defines.
 */
#include "exported_names.h"

#include <sstream>
#include <stdexcept>

#include "run_program.h"

namespace kvo_test {

namespace {

std::map<std::string, std::string> defined_names(const std::string &binary)
{
	run_result r = run_program({KVO_NM, "-D", "--defined-only", binary});
	if (r.exit_code != 0)
		throw std::runtime_error("nm -D " + binary + ": " + r.err);
	std::map<std::string, std::string> names;
	std::istringstream lines(r.out);
	for (std::string line; std::getline(lines, line);) {
		std::istringstream in(line);
		// A line with fewer than three fields leaves name empty; it lands under the empty key,
		// which toolchain_name drops.
		std::string value, type, name;
		in >> value >> type >> name;
		names[name] = type;
	}
	return names;
}

bool toolchain_name(const std::string &name)
{
	// For example, _init is dropped and _ZN3fooEv is kept.
	return name.empty() || (name[0] == '_' && name.rfind("_Z", 0) != 0) || name == "data_start" ||
	       name.find('@') != std::string::npos;
}

}  // namespace

std::map<std::string, std::string> exported_names(const std::string &binary, const std::string &less_library)
{
	std::map<std::string, std::string> names = defined_names(binary);
	std::map<std::string, std::string> library;
	if (!less_library.empty())
		library = defined_names(less_library);
	for (auto it = names.begin(); it != names.end();)
		it = toolchain_name(it->first) || library.count(it->first) ? names.erase(it) : std::next(it);
	return names;
}

}  // namespace kvo_test
