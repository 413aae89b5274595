#include "request.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

namespace {

const uint8_t kStart[6] = {0x01, 0x06, 0x20, 0x00, 0x00, 0x12};
const uint8_t kStop[6] = {0x01, 0x06, 0x20, 0x00, 0x00, 0x01};
const uint8_t kSet[6] = {0x01, 0x06, 0x20, 0x01, 0x00, 0x00};

}  // namespace

int crc_cal_value(const uint8_t* data, uint8_t length) {
  int crc = 0xFFFF;
  for (int i = 0; i < length; i++) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; bit++)
      crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

uint32_t atoui(const char* text) {
  size_t len = strlen(text);
  size_t i = 0;
  while (i < len && isspace(static_cast<unsigned char>(text[i]))) i++;
  uint32_t value = 0;
  for (; text[i] != '\0'; i++)
    value = value * 10 + (static_cast<unsigned char>(text[i]) - 48u);
  return value;
}

int request_value_ok(const char* text) {
  while (isspace(static_cast<unsigned char>(*text))) text++;
  if (*text == '\0') return 0;
  uint32_t value = 0;
  for (; *text != '\0'; text++) {
    if (*text < '0' || *text > '9') return 0;
    value = value * 10 + static_cast<uint32_t>(*text - '0');
    // A register holds 16 bits; stopping here also keeps value from wrapping.
    if (value > 0xFFFF) return 0;
  }
  return 1;
}

int request_frame(int argc, char** argv, uint8_t frame[8]) {
  if (argc < 2) return -1;
  const char* command = argv[1];
  const uint8_t* head;
  uint8_t set[6];
  if (strcmp(command, "start") == 0) {
    head = kStart;
  } else if (strcmp(command, "stop") == 0) {
    head = kStop;
  } else if (strcmp(command, "set") == 0) {
    if (argc < 3 || !request_value_ok(argv[2])) return -1;
    uint32_t value = atoui(argv[2]);
    // The trace shows the low byte first, though the frame carries it last.
    printf("fqcnt = %d--%02x--%02x--\n", static_cast<int32_t>(value),
           value & 0xFF, (value >> 8) & 0xFF);
    memcpy(set, kSet, sizeof set);
    set[4] = (value >> 8) & 0xFF;
    set[5] = value & 0xFF;
    head = set;
  } else {
    return -1;
  }
  int crc = crc_cal_value(head, 6);
  printf("CRC--%02x--%02x--\n", crc & 0xFF, (crc >> 8) & 0xFF);
  memcpy(frame, head, 6);
  frame[6] = crc & 0xFF;
  frame[7] = (crc >> 8) & 0xFF;
  return 0;
}
