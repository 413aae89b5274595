/*
 * Answers rigwire's questions about itself and prints the usage, help and version texts to the
 * stream the caller passes. The command parts come from request_commands and the status list from
 * usage_statuses, so both loops follow the tables in table order. usage_help opens by calling
 * usage_line, so the two cannot differ in their first line.
 */
#include "usage.h"

#include <string.h>

#include "request.h"
#include "wire.h"

const UsageStatus usage_statuses[] = {
    {RIGWIRE_EXIT_SENT, "the frame went out (under --confirm: and its echo came back)"},
    {RIGWIRE_EXIT_REFUSED, "a bad command line, a board that is not told, or no serial device"},
    {RIGWIRE_EXIT_BUSY, "another process held the line too long: nothing sent"},
    {RIGWIRE_EXIT_NOT_THROUGH, "a line or the serial port failed or timed out, or a stop cut the frame"},
    {RIGWIRE_EXIT_NO_ANSWER, "under --confirm: no answer came"},
    {RIGWIRE_EXIT_EXCEPTION, "under --confirm: an exception answer came"},
    {RIGWIRE_EXIT_WRONG_ANSWER, "under --confirm: only a wrong answer came"},
};
// Counted here because the header declares the array without a size, so sizeof works only beside
// the initializer.
const int usage_status_count = sizeof usage_statuses / sizeof usage_statuses[0];

// Compares whole strings, so "--helpme" and "" both give USAGE_NONE. first must not be null.
int usage_option(const char* first) {
  if (strcmp(first, "--help") == 0 || strcmp(first, "-h") == 0) return USAGE_HELP;
  if (strcmp(first, "--version") == 0) return USAGE_VERSION;
  return USAGE_NONE;
}

void usage_line(FILE* out) {
  // From the table, so that a new command is in the usage at once.
  fputs("usage: rigwire [--confirm[=MS]]", out);
  for (int i = 0; i < request_command_count; i++)
    fprintf(out, "%s%s%s", i == 0 ? " " : " | ", request_commands[i].name,
            request_commands[i].takes_value ? " VALUE" : "");
  fputs("\n", out);
}

void usage_help(FILE* out) {
  usage_line(out);
  fprintf(out,
          "       rigwire --help | --version\n"
          "Sends one Modbus RTU request (Write Single Register, station %d) on the\n"
          "RS-485 line at %s (%u baud, 8N1), with the transmit-enable\n"
          "line TXDEN_1 driven low around the write, and ends.\n",
          RIGWIRE_STATION, RIGWIRE_DEVICE, RIGWIRE_BAUD);
  for (int i = 0; i < request_command_count; i++) {
    const RequestCommand& c = request_commands[i];
    // Name and suffix are joined first so that %-15s pads them as one column: "set VALUE" has 9
    // characters and gets 6 spaces.
    char shown[32];
    snprintf(shown, sizeof shown, "%s%s", c.name, c.takes_value ? " VALUE" : "");
    if (c.takes_value)
      fprintf(out, "  %-15s writes VALUE (0 to 65535) into register 0x%04x\n", shown, c.reg);
    else
      fprintf(out, "  %-15s writes 0x%04x into register 0x%04x\n", c.name, c.value, c.reg);
  }
  fputs("  --confirm[=MS]  then waits up to MS ms (1 to 60000, default 500) for the\n"
        "                  drive's answer; the option comes first\n"
        "Exit status:\n",
        out);
  for (int i = 0; i < usage_status_count; i++)
    fprintf(out, "  %d  %s\n", usage_statuses[i].code, usage_statuses[i].meaning);
  fputs("The manual: man 1 rigwire; /usr/share/doc/rigwire/README.md.\n", out);
}

// commit is told apart by its first character, so "no commit" must be an empty string, not null.
void usage_version(FILE* out, const char* version, const char* commit) {
  if (commit[0] != '\0')
    fprintf(out, "rigwire %s (commit %s)\n", version, commit);
  else
    fprintf(out, "rigwire %s\n", version);
}
