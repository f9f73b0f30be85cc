// The environment of every program a test starts.
//
// A test means to judge this build's programs against this build's library
// with the settings it names, whatever the shell that runs the suite has
// exported: a caller's LD_LIBRARY_PATH pointing at another build, an
// LD_PRELOAD, or a KVO_* setting would otherwise change what the child loads
// or how it behaves, and a passing suite would prove nothing.
#pragma once

#include <string>
#include <vector>

namespace kvo_test {

// The caller's environment less LD_LIBRARY_PATH, LD_PRELOAD, every KVO_*
// variable and the names in unset, then the "NAME=value" entries of settings
// (a later entry for a name replaces an earlier one).
std::vector<std::string> child_env(const std::vector<std::string> &settings,
				   const std::vector<std::string> &unset = {});

// The same from a given base environment (a null-terminated "NAME=value" array).
std::vector<std::string> child_env(const char *const *base, const std::vector<std::string> &settings,
				   const std::vector<std::string> &unset = {});

}  // namespace kvo_test
