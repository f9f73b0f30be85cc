// Marks the definitions that form the library's interface; everything else is
// built hidden, and the version script lists the same names.
#pragma once

#define KVO_EXPORT __attribute__((visibility("default")))
