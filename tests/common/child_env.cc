/*
 * Filters the base entries by name, then lets each setting displace every entry of its name before
 * it is appended, so settings win over whatever was inherited.
 */
#include "child_env.h"

#include <algorithm>

extern char **environ;

namespace kvo_test {

namespace {

// An entry without '=' is its own name, as substr clips npos to the end.
std::string name_of(const std::string &entry) { return entry.substr(0, entry.find('=')); }

bool inherited(const std::string &name, const std::vector<std::string> &unset)
{
	if (name == "LD_LIBRARY_PATH" || name == "LD_PRELOAD" || name.rfind("KVO_", 0) == 0)
		return false;
	return std::find(unset.begin(), unset.end(), name) == unset.end();
}

}  // namespace

std::vector<std::string> child_env(const char *const *base, const std::vector<std::string> &settings,
				   const std::vector<std::string> &unset)
{
	std::vector<std::string> env;
	for (const char *const *e = base; *e; e++) {
		std::string entry(*e);
		if (inherited(name_of(entry), unset))
			env.push_back(entry);
	}
	for (const std::string &s : settings) {
		std::string name = name_of(s);
		// Erasing first leaves one entry for the name: A=1 then A=2 in settings ends as A=2 alone.
		std::erase_if(env, [&](const std::string &entry) { return name_of(entry) == name; });
		env.push_back(s);
	}
	return env;
}

std::vector<std::string> child_env(const std::vector<std::string> &settings, const std::vector<std::string> &unset)
{
	return child_env(environ, settings, unset);
}

}  // namespace kvo_test
