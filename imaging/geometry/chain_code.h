#pragma once
// Step arrays (image-address steps for a row stride, last entry 0) and direction chains
// (direction codes 0..7, east first and clockwise on the screen, ended by code 8).

#include "foundation/base/zor_array.h"
#include "imaging/geometry/packed_point.h"

#include <cstdint>
#include <memory>

constexpr uint8_t kChainEnd = 8;
// Pixel displacement of each direction code; code 8 does not move.
constexpr int kChainDx[9] = {1, 1, 0, -1, -1, -1, 0, 1, 0};
constexpr int kChainDy[9] = {0, 1, 1, 1, 0, -1, -1, -1, 0};

inline int ChainCodeStep(int code, int stride) {
    return kChainDy[code] * stride + kChainDx[code];
}

// Steps of the line (0,0)-(dx,dy), at most limit of them (-1: no limit), then a 0.
// Returns the number of steps written.
int BresenhamSteps(int limit, int dx, int dy, int* out, int stride);
int BresenhamStepsIntoArray(int limit, int dx, int dy, CZorArray<int>& steps, int stride);

// Buffers allocated for the caller; 0 when memory runs out.
int LineStepsAlloc(const _POINTPAIR& line, std::unique_ptr<int[]>& out, int stride);
int LineStepsLimited(const _POINTPAIR& line, std::unique_ptr<int[]>& out, int stride, int limit);
int PolylineSteps(const CPackedPoint* points, int count, std::unique_ptr<int[]>& out, int stride);

int LineStepsIntoArray(const _POINTPAIR& line, CZorArray<int>& steps, int stride, int limit, int growth);
bool SetFromLine(CZorArray<int>& steps, const _POINTPAIR& line, int stride, int limit);
bool SetFromPolyline(CZorArray<int>& steps, const CPackedPoint* points, int count, int stride);
// Closed outline down the left side first.
bool SetFromRect(CZorArray<int>& steps, const CIntRect& rect, int stride);

// Merges the source's steps into n entries (into may be the source itself).
bool ResampleSteps(CZorArray<int>& into, const CZorArray<int>& source, int n);
// fraction in 1/10000 of the steps.
bool ResampleStepsFraction(CZorArray<int>& into, const CZorArray<int>& source, int fraction);

// Walks length - 1 codes from start; min and max of x and y over all pixels.
void GetChainBoundingRect(CPackedPoint start, int length, const uint8_t* chain, CIntRect& rect);
// Reverses the n - 1 codes before the terminator in place, each replaced by code ^ 4.
void ReverseDirectionChain(int n, uint8_t* chain);
