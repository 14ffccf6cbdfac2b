// The step counter, the report's line writer and the two GCD routines.
#ifndef LNKO_HPP
#define LNKO_HPP

// Loop passes counted by the routines; main resets it between them.
extern int lepes;

// errno of the first write to standard output (or of its close) that
// failed, 0 while none has.
extern int werr;

// Writes text, or label followed by v in decimal, as one line on standard
// output and flushes it at once; a failure is recorded in werr. A null text
// or label counts as empty.
void put(const char *text);
void put(const char *label, int v);

// Closes standard output, which flushes whatever is left and lets a file
// system that reports a failed write only at close say so; a failure is
// recorded in werr. Nothing may be written to standard output after it.
void close_out();

// Greatest common divisor by trying every candidate from 1 up to the smaller
// argument; one step per candidate. Returns 0, trying none, unless both
// arguments are at least 1. Writes the step line "lep:<lepes>" last.
int lnko(int a, int b);

// Greatest common divisor by repeatedly subtracting the smaller value from
// the larger; one step per pass. Returns 0, making no pass, unless both
// arguments are at least 1. Writes the step line "lep:<lepes>" last.
int lnko2(int a, int b);

#endif
