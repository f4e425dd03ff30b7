// Terminal driver 8, "Brackwell Arms Driver": escape-prefixed two-letter
// commands from a host: line defaults and baud rate, character echo, an
// inspection of product 1 to 9 with a result text that a script left in
// register memory, the last error and the firmware version.
#pragma once

#include <cstdint>

struct TMState;

constexpr int16_t BRACKWELL_DRIVER_ID = 8;
// Register memory of the inspection result: status, text length, text.
constexpr int32_t BRACKWELL_STATUS_ADDRESS = 100;
constexpr int32_t BRACKWELL_LENGTH_ADDRESS = 101;
constexpr int32_t BRACKWELL_TEXT_ADDRESS = 102;

// The result text reply from register memory: its length in out, and the
// command's code (0, or the error code; 42 still sends the text).
int BrackwellReadResult(int8_t lastResult, char* out, int capacity, int* length);

void BrackwellDriver(TMState* state);
