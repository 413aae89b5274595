/*
 * Reads the command line into one record, filled with defaults first so that each early return
 * leaves it complete with ok still 0.
 */
#include "call.h"

#include "usage.h"
#include "wire.h"

void call_read(int argc, char** argv, RigwireCall* call) {
  call->about = argc >= 2 ? usage_option(argv[1]) : USAGE_NONE;
  call->device = RIGWIRE_DEVICE;
  call->confirm = 0;
  call->timeout_ms = 0;
  call->ok = 0;
  call->command = nullptr;
  call->value = 0;
  for (uint8_t& b : call->frame) b = 0;
  if (call->about != USAGE_NONE) return;

  // --confirm[=MS] comes first; the command follows it.
  int confirm = argc >= 2 ? request_confirm_option(argv[1], &call->timeout_ms) : 0;
  if (confirm < 0) return;
  call->confirm = confirm;
  // confirm is also the number of words to skip: with 1, the option takes the place of the
  // program's name.
  if (request_read(argc - confirm, argv + confirm, &call->command, &call->value) != 0) return;
  request_build(call->command, call->value, call->frame);
  call->ok = 1;
}
