// What rigwire says about its own command line: the options that are
// answered before any GPIO line or serial port is touched, and the usage.
#ifndef RIGWIRE_USAGE_H_
#define RIGWIRE_USAGE_H_

#include <stdio.h>

const int USAGE_NONE = 0;     // a request's command line (or a bad one)
const int USAGE_HELP = 1;     // --help or -h
const int USAGE_VERSION = 2;  // --version

// Returns which of the above the first argument asks for; USAGE_NONE for
// any other text.
int usage_option(const char* first);

// Prints the one usage line, "usage: rigwire [--confirm[=MS]] start | ...",
// with every command of the request table.
void usage_line(FILE* out);

// Prints the usage line, what each command and option does, the exit
// statuses and where the manual is.
void usage_help(FILE* out);

// Prints "rigwire VERSION (commit COMMIT)"; without the commit part when
// commit is empty.
void usage_version(FILE* out, const char* version, const char* commit);

#endif  // RIGWIRE_USAGE_H_
