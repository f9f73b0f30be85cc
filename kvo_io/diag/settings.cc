/*
 * Reads settings from environment variables, falling back to the caller's default when one is
 * unset or malformed. The integer and choice readers parse the text and pass bad values to
 * setting_reject; the boolean reader is the integer one limited to 0 and 1.
 */
#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvo {

void setting_reject(const char *name, const char *value, const char *expected)
{
	std::fprintf(stderr, "libkvo_io: ignoring %s=\"%s\": expected %s\n", name, value, expected);
}

int setting_int(const char *name, int lo, int hi, int def)
{
	const char *v = std::getenv(name);
	if (v == nullptr)
		return def;
	char *end = nullptr;
	// strtol reports overflow through errno and does not clear it on success, so a stale error
	// would reject a good value.
	errno = 0;
	long n = std::strtol(v, &end, 10);
	// strtol accepts leading blanks and an empty string; a setting does not.
	if (*v == '\0' || *v == ' ' || *v == '\t' || *end != '\0' || errno != 0 || n < lo || n > hi) {
		char expected[64];
		std::snprintf(expected, sizeof(expected), "an integer from %d to %d", lo, hi);
		setting_reject(name, v, expected);
		return def;
	}
	return static_cast<int>(n);
}

bool setting_bool(const char *name, bool def)
{
	return setting_int(name, 0, 1, def ? 1 : 0) != 0;
}

int setting_choice(const char *name, const char *const *choices, int def)
{
	const char *v = std::getenv(name);
	if (v == nullptr)
		return def;
	char expected[128] = "one of";
	for (int i = 0; choices[i] != nullptr; i++) {
		if (std::strcmp(v, choices[i]) == 0)
			return i;
		// The bound given to strncat leaves out the terminating null, hence the - 1; a long list
		// is cut short.
		std::strncat(expected, i ? ", " : " ", sizeof(expected) - std::strlen(expected) - 1);
		std::strncat(expected, choices[i], sizeof(expected) - std::strlen(expected) - 1);
	}
	setting_reject(name, v, expected);
	return def;
}

}  // namespace kvo
