// Terminal driver 5, "MotoMan Driver": answers a robot controller that reads
// robot variables from register memory with a character-oriented protocol
// (enquiry, alternating link acknowledgements, framed messages with a 16-bit
// checksum, end of transmission).
#pragma once

#include <cstdint>

struct TMState;

constexpr int16_t MOTOMAN_DRIVER_ID = 5;
constexpr int MOTOMAN_MAX_REPLY = 200;

// Register-memory layout of the robot variables.
constexpr int32_t MOTO_BYTE_BASE = 3088;
constexpr int32_t MOTO_INT_BASE = 3128;
constexpr int32_t MOTO_DINT_BASE = 3208;
constexpr int32_t MOTO_REAL_BASE = 3368;
constexpr int32_t MOTO_POS_BASE = 16;
constexpr int MOTO_VARIABLES = 40;
constexpr int MOTO_POSITIONS = 128;

// Parsed request: the two header numbers and, for the first request, the body number.
struct MotoRequest {
    int32_t first = 0;
    int32_t second = 0;
    int32_t body = 0;
};

enum : int {
    MOTO_REQUEST_OK = 0,
    MOTO_REQUEST_CHECKSUM = 1,   // read whole, checksum wrong
    MOTO_REQUEST_UNREADABLE = 2, // header or body unreadable
    MOTO_REQUEST_TRAILER = 3,    // trailer bytes missing
};

// Parses the bytes after SOH (header, STX, [body CR,] ETX, two checksum
// bytes); withBody for the first request. A MOTO_REQUEST_ code.
int MotoParseRequest(const uint8_t* bytes, int n, bool withBody, MotoRequest& out);
// A framed message: SOH header STX body ETX checksum; its length, 0 when it does not fit.
int MotoBuildMessage(const char* header, const char* body, uint8_t* out, int capacity);
// The second reply's code and value text for a type number and variable number.
void MotoReplyFields(int type, int number, char code[4], char* text, int capacity);

// The script natives' register writers: 0, -1 number out of range, -2 write failed.
int MotoWritePVar(int32_t n, const float values[6]);
int MotoWriteByte(int32_t n, uint8_t value);
int MotoWriteInt(int32_t n, int16_t value);
int MotoWriteDouble(int32_t n, int32_t value);
int MotoWriteReal(int32_t n, float value);

void MotoManDriver(TMState* state);
