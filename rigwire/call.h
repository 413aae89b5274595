// One run's command line as one record, read before main touches anything:
// what the run is asked (a question about the program, or a request), its
// options, and the request's command and frame.
#ifndef RIGWIRE_CALL_H_
#define RIGWIRE_CALL_H_

#include <stdint.h>

#include "request.h"

struct RigwireCall {
  int about;            // USAGE_HELP / USAGE_VERSION: answer it, touch nothing
  const char* device;   // the serial device the request goes to
  int confirm;          // 1 under --confirm[=MS]
  uint32_t timeout_ms;  // under --confirm: how long the answer may take
  int ok;               // 1 when the rest is a request; 0: an args error,
                        // said only after the set-up
  const RequestCommand* command;  // with ok: the command, its value and frame
  uint32_t value;
  uint8_t frame[8];
};

// Reads argv into *call; prints nothing and touches nothing. Always fills
// the whole record: about is USAGE_NONE for a request's command line, ok 0
// (command nullptr) for a bad one.
void call_read(int argc, char** argv, RigwireCall* call);

#endif  // RIGWIRE_CALL_H_
