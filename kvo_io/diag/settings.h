// Readers of the library's settings, which come from the environment and are
// read by the library alone. Each part reads its own settings through these
// (diagnostics its log and trace switches, aio its profiler switch and
// backend choice).
//
// Every reader is strict: a value that does not parse is reported once on
// stderr, naming the variable and what it expects, and the default is kept.
#pragma once

#include <cstdint>

namespace kvo {

// Integer setting in [lo, hi]; def when unset or malformed.
int setting_int(const char *name, int lo, int hi, int def);

// "0" or "1"; def when unset or malformed.
bool setting_bool(const char *name, bool def);

// Index of the value among choices (a null-terminated list); def when unset
// or not one of them.
int setting_choice(const char *name, const char *const *choices, int def);

// Prints the one message for a malformed setting.
void setting_reject(const char *name, const char *value, const char *expected);

}  // namespace kvo
