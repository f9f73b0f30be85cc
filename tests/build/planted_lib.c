/* A library that must never be loaded: planted in the directory where a
 * program runs, under the name of a library the program needs. Were the
 * loader to pick it, the run would stop with its name or its marker on stderr. */
#include <unistd.h>

__attribute__((constructor)) static void announce(void)
{
	static const char marker[] = "planted library loaded\n";
	write(2, marker, sizeof(marker) - 1);
	_exit(99);
}
