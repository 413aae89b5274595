// What rigwire says about its own command line: the options that are
// answered before any GPIO line or serial port is touched, and the usage.
#ifndef RIGWIRE_USAGE_H_
#define RIGWIRE_USAGE_H_

#include <stdio.h>

// The exit statuses of rigwire, one a line, "const int RIGWIRE_EXIT_NAME = N;"
// (tests/rig/rigwire_status.py reads them from here); usage_statuses says
// what each means, for --help and the prose that lists them.
const int RIGWIRE_EXIT_SENT = 0;
const int RIGWIRE_EXIT_REFUSED = 1;
const int RIGWIRE_EXIT_BUSY = 2;
const int RIGWIRE_EXIT_NOT_THROUGH = 3;
const int RIGWIRE_EXIT_NO_ANSWER = 4;
const int RIGWIRE_EXIT_EXCEPTION = 5;
const int RIGWIRE_EXIT_WRONG_ANSWER = 6;

struct UsageStatus {
  int code;
  const char* meaning;  // one line of --help, after the code
};

// Every exit status, in order of code.
extern const UsageStatus usage_statuses[];
extern const int usage_status_count;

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
