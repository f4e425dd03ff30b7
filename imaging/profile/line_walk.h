#pragma once
// The walk of an integer line behind CAntialiasLine: sample i (1..major) is the pixel i steps
// along the major axis and its neighbour across the minor one, weighted by the fraction t. The
// scalar walk is the definition; the AVX2 walk gives the same bytes eight samples at a time.

#include <cstdint>

struct CLineWalk {
    const uint8_t* start = nullptr; // pixel of sample 0
    intptr_t majorStep = 0, minorStep = 0;
    int major = 0, minor = 0; // 0 < minor <= major

    CLineWalk(const uint8_t* s, intptr_t majorStep_, intptr_t minorStep_, int major_, int minor_)
        : start(s), majorStep(majorStep_), minorStep(minorStep_), major(major_), minor(minor_) {}
};

// Samples from..major into out[from..major]; from >= 1.
void WalkLineScalar(const CLineWalk& w, int from, uint8_t* out);
// Samples 1.. in blocks of eight while a whole block fits; returns the first sample not done (1
// when the walk cannot run here). Each gather reads the byte before and the two after each pixel:
// the caller allows it only where those bytes are part of the image.
int WalkLineAvx2(const CLineWalk& w, uint8_t* out);
bool LineWalkHasAvx2();
// Samples 1..major of a line whose major step is one byte either way, sixty-four at a time (32
// without AVX-512) from whole-row loads of the rows each block crosses; false (nothing written)
// when the walk cannot run here: no AVX2, a line of fewer than 65 or more than 8192 samples,
// steeper than 5/8, or not such a line. It reads only pixels of the line's box.
bool WalkLineRows(const CLineWalk& w, uint8_t* out);
// Whether the row walk takes a line of these lengths here, given its major step is one byte.
bool LineWalkRowsTake(int major, int minor);
// AVX-512 with the byte and byte-permute instructions (F, BW, VBMI).
bool LineWalkHasAvx512();
// As WalkLineAvx2, sixteen samples a block, where the processor has AVX-512 and the line has at
// most 8192 samples.
int WalkLineAvx512(const CLineWalk& w, uint8_t* out);
