/* Stands in for the C library where it must never be found: it defines
 * nothing the program needs, so the loader, had it picked this file, would
 * stop the program naming it. */
int kvo_planted_libc;
