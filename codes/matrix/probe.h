#pragma once
// Edge probes: a grey profile along a straight line of an 8-bit image, summed over parallel lines,
// filtered with a short step or ridge kernel, and searched for edges with sub-sample positions. The
// DataMatrix finder lays a scan-line probe across its window and a side probe across or along the
// symbol's sides. Probes do not own the image.

#include <cstdint>
#include <memory>

// Bilinear value at Q10 fractions fx, fy (0..1023) between p00, p10 (right), p01 (below) and p11,
// rounded: the four-weight sum (fy fx p11 + fy (1024 - fx) p01 + (1024 - fy)(fx p10 + (1024 - fx) p00)
// + 512) >> 20 regrouped exactly into three products; every term stays within 32 bits.
inline int32_t Q10Bilinear(int32_t fx, int32_t fy, int32_t p00, int32_t p10, int32_t p01, int32_t p11) {
    const int32_t top = (p00 << 10) + fx * (p10 - p00);
    const int32_t bottom = (p01 << 10) + fx * (p11 - p01);
    return ((top << 10) + fy * (bottom - top) + 512) >> 20;
}

// Q10Bilinear of n samples X + k dx, Y + k dy (Q10 positions) stored as bytes, four at a time; the
// count done (a multiple of four, 0 where positions or the image are too large for it), the caller
// samples the rest. Reads the same pixels as the scalar loop: the caller keeps them inside.
int SampleQ10Fours(uint8_t* out, int n, int64_t X, int64_t Y, int64_t dx, int64_t dy, const uint8_t* image,
                   int width, int height, int pitch);

struct ProbePoint {
    float x = 0.0f;
    float y = 0.0f;
};

class CProbe {
public:
    static constexpr int kEndMark = -99999;
    static constexpr int kMaxKernel = 20;
    static constexpr float kNoEdge = -99.0f;
    enum : int { kAcquired = 1, kOutside = 0, kTooShort = -1, kNoMemory = -2 };

    CProbe();
    virtual ~CProbe();
    CProbe(const CProbe&) = delete;
    CProbe& operator=(const CProbe&) = delete;

    void SetImage(const uint8_t* pixels, int width, int height, int pitch);
    // Step kernel of n taps (2..20): -20 .. -20, -10, [0], 10, 20 .. 20; false outside the range.
    bool SetEdgeKernel(int n);
    // Ridge kernel of n taps: -10 .. -10, 10h - 10, [0], 10h - 10, -10 .. -10 (h = n / 2).
    bool SetRidgeKernel(int n);
    // Both arrays of n entries; 0 (no arrays for n <= 0), -2 when either cannot be had.
    int AllocateProfile(int n);
    bool IsInside(float x, float y) const;
    // Shortens the probe so that its first and last parallel lines lie inside the image.
    bool ClipToImage();

    // Acquisitions: 1 done, 0 outside the image after clipping, -1 shorter than 2, -2 no memory.
    int DoScaledProbe();
    int DoIntProbe();
    int DoIntProbe2Outline(bool descending);

    void ProcessEdgeMap();
    // The edge threshold from the profile's peaks, at least floor; 1 when peaks were found.
    int ComputeThreshold(int floor);

    bool FindNthEdge();
    bool FindNthEdgeReversed(bool keepFrame);
    bool FindStrongestEdge();
    bool FindNthCleanEdge(bool orderByStrength);
    void SetEdgeAt(int index);

    ProbePoint direction{1.0f, 0.0f};
    ProbePoint start;
    ProbePoint edgePoint{kNoEdge, kNoEdge};
    int32_t polarity = 0; // 0 either, 1 rising (dark to light along the probe), 2 falling
    int32_t length = 100;
    int32_t threshold = 0;
    int32_t edgeGap = 0;
    int32_t width = 1;
    int32_t widthStep = 1;
    float edgePosition = 0.0f;
    int32_t edgePolarity = 0;
    int32_t forwardIndex = 0;
    int32_t backwardIndex = 2000;
    int32_t kernelSize = 5;
    std::unique_ptr<int32_t[]> profile;
    std::unique_ptr<int32_t[]> indexList;
    int32_t allocated = 0;
    const uint8_t* image = nullptr;
    int32_t imageWidth = 0;
    int32_t imageHeight = 0;
    int32_t imagePitch = 0;
    int32_t kernel[kMaxKernel + 1] = {};
    int32_t kernelNorm = 1;

protected:
    // Line 0's start: k / 2 samples back, width / 2 lines to the left.
    ProbePoint FirstLineStart() const;
    // The common frame of an acquisition: checks, clipping and the array; the count of samples or
    // an acquisition result (<= 0).
    int BeginAcquisition();
    uint8_t Pixel(int x, int y) const;
    void FailSearch() { edgePoint = {kNoEdge, kNoEdge}; }
    bool PeakAt(int i, int pol, int floor, bool strict) const;
};

// The scan-line probe of the finder: a timed nearest-pixel acquisition.
class CSearchProbe : public CProbe {
public:
    int DoIntProbe();
};

// A probe whose acquisitions are timed under their own names, for the finder's test paths.
class CTestProbe : public CProbe {
public:
    int DoScaledProbe();
    int DoIntProbe();
};
