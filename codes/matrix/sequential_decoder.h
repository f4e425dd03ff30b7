#pragma once
// Sequential (Fano-type) decoding of convolutional codes: a depth-first search over the code tree
// whose path metric rewards agreeing bits and penalises errors, steered by a threshold that is
// raised on new ground and lowered when the search must back up. The step budget bounds the work.

#include <cstdint>

struct ConvolutionalCode {
    int n;             // output bits per branch
    int k;             // input bits per branch
    int m;             // register length
    int penalty;       // metric cost of one bit error
    int delta;         // threshold step
    int placement[8];  // register mask each input value (0..2^k-1) enters as
    int generators[4]; // one mask per output bit
};

// The codes of the ECC 000-140 types 2..13; null for any other type.
const ConvolutionalCode* GetConvolutionalCode(int eccType);
// Builds a code's placement masks from the register bit each input bit enters (input bit 0 first).
ConvolutionalCode MakeConvolutionalCode(int n, int k, int m, int penalty, int delta, const int* enterBits,
                                        const int* generators);

enum : int { kSequentialNoMemory = -1, kSequentialBudget = -2 };

// received: one bit per byte, count bits; output receives ceil(count / n) * k bits, most significant
// input bit of each branch first. The number of decoded bits, -1 without node memory, -2 when the
// step budget ran out; errorTotal gets the bit errors along the chosen path.
int SequentialDecode(const uint8_t* received, uint8_t* output, int count, const ConvolutionalCode& code,
                     int* errorTotal);
