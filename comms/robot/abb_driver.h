// Terminal driver 13, "ABB Serial Driver": a robot controller reads and
// writes register memory and starts inspections with one framed request per
// command: STX, code, text, ETX, and the exclusive-or of code and text.
#pragma once

#include <cstdint>

struct TMState;

constexpr int16_t ABB_DRIVER_ID = 13;
constexpr int ABB_MAX_FRAME = 255;
constexpr int ABB_MAX_TEXT = 254;
constexpr uint8_t ABB_REJECT = 30;

struct AbbFrame {
    uint8_t code = 0;
    int textLength = 0;
    char text[ABB_MAX_TEXT + 1] = {};
};

// Parses the bytes after STX (code, text, ETX, check). 0, or -1 for a
// malformed frame, an unknown code or a wrong check byte.
int AbbParseFrame(const uint8_t* bytes, int n, AbbFrame& frame);
// Encodes a reply frame; its length, 0 when it does not fit.
int AbbBuildFrame(uint8_t code, const char* text, uint8_t* out, int capacity);
// Runs a parsed request; the reply frame's code and text (ABB_REJECT on failure).
uint8_t AbbRunCommand(const AbbFrame& request, char* text, int capacity);

void AbbDriver(TMState* state);
