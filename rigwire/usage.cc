#include "usage.h"

#include <string.h>

#include "request.h"
#include "wire.h"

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
    char shown[32];
    snprintf(shown, sizeof shown, "%s%s", c.name, c.takes_value ? " VALUE" : "");
    if (c.takes_value)
      fprintf(out, "  %-15s writes VALUE (0 to 65535) into register 0x%04x\n", shown, c.reg);
    else
      fprintf(out, "  %-15s writes 0x%04x into register 0x%04x\n", c.name, c.value, c.reg);
  }
  fprintf(out,
          "  --confirm[=MS]  then waits up to MS ms (1 to 60000, default 500) for the\n"
          "                  drive's answer; the option comes first\n"
          "Exit status: 0 sent (under --confirm: the exact echo came back); 1 a bad\n"
          "command line, a board that is not told, or no %s; 3 a\n"
          "transmit-enable line or the write failed; under --confirm 4 no answer,\n"
          "5 an exception answer, 6 any other answer.\n"
          "The manual: man 1 rigwire; /usr/share/doc/rigwire/README.md.\n",
          RIGWIRE_DEVICE);
}

void usage_version(FILE* out, const char* version, const char* commit) {
  if (commit[0] != '\0')
    fprintf(out, "rigwire %s (commit %s)\n", version, commit);
  else
    fprintf(out, "rigwire %s\n", version);
}
