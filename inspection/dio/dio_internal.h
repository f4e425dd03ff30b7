// Between the digital I/O's line state and its event queues only.
#pragma once

#include <cstdint>

// The board's encoder count (the count itself when the board has no encoder).
int32_t ReadBoardEncoder(int32_t count);
// Stores the encoder mode without touching the line functions.
void SetEncoderModeQuiet(int32_t mode);
void ResetEncoderCount();
