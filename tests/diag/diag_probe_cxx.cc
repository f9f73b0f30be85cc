// The same probe built as C++, so both languages' expansion of the check and
// trace statements is exercised.
#include "diag_probe.c"
