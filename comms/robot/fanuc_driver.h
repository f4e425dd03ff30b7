// Terminal driver 6, "Fanuc Driver": on the robot's request the camera sends
// the integer and position registers that scripts prepared in register
// memory, one framed message per enquiry-acknowledge handshake.
#pragma once

#include <cstdint>

struct TMState;

constexpr int16_t FANUC_DRIVER_ID = 6;
constexpr int FANUC_MAX_MESSAGE = 39;

// Register-memory layout the robot's data is prepared in.
constexpr int32_t FANUC_INT_COUNT_ADDRESS = 2001;
constexpr int32_t FANUC_POS_COUNT_ADDRESS = 2011;
constexpr int32_t FANUC_FORMAT_ADDRESS = 2015;
constexpr int32_t FANUC_INT_BASE = 2020;
constexpr int32_t FANUC_POS_BASE = 3044;
constexpr int FANUC_MAX_INTS = 255;
constexpr int FANUC_MAX_POSITIONS = 9;

// The request after 0x55: length 3, three data bytes, check byte. The third
// data byte, or -1 when the request is malformed.
int FanucParseRequest(const uint8_t bytes[5]);
// Messages built from register memory; their length.
int FanucIntegerMessage(int number, uint8_t out[FANUC_MAX_MESSAGE]);
int FanucPositionMessage(int number, bool shortFormat, uint8_t out[FANUC_MAX_MESSAGE]);
int FanucFinalMessage(uint8_t requestByte, uint8_t out[FANUC_MAX_MESSAGE]);

// The script natives' register writers: 0, -2 out of range, -3 write failed.
int FanucSetup(int32_t integers, int32_t positions, int32_t format);
int FanucWriteReg(int32_t number, int32_t value);
int FanucWritePReg(int32_t number, const double values[6]);

void FanucDriver(TMState* state);
